/*
 * Connects the job hooks to the link functions; the ticket request's hook holds its own copy of
 * the options, so the caller's object need not outlive it.
 */
#include "desktop/link/link_hooks.h"

#include <utility>

#include "desktop/link/link_offers.h"

namespace tarlume {

void install_link_hooks(JobHooks& hooks, const ReceiveRequestOptions& options) {
  hooks.offer_from_link = [](AppState& state, std::string_view link) { return offer_from_link(state, link); };
  hooks.request_receive_ticket = [options](std::shared_ptr<AppState> state, LinkOffer copy, Receive page,
                                           std::string token) {
    request_receive_ticket(state, std::move(copy), page, token, options);
  };
}

}  // namespace tarlume
