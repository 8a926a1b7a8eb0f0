// Fills the application's hooks that the link layer answers: the offer of a transfer
// link and the ticket request of a send to a receive page.
#pragma once

#include "desktop/jobs/app_state.h"
#include "desktop/link/receive_requests.h"

namespace tarlume {

// Sets hooks.offer_from_link (offer_from_link) and hooks.request_receive_ticket
// (request_receive_ticket with `options`). Fails: never. Thread: the start-up's, before
// the state is shared.
void install_link_hooks(JobHooks& hooks, const ReceiveRequestOptions& options = {});

}  // namespace tarlume
