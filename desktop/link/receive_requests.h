// Carries a receive-page offer through its two requests to the page's server: the
// redeem (the page's description and upload token) and, after Send, the ticket that
// turns the offer into an upload job. Each runs on a released thread of its own, owns
// copies of what it needs, and takes the application lock only to apply its result,
// then publishes.
//
//   router ─ offer "opening" ─> "tarlume-redeem": POST redeem ─ lock ─ offer "ready"
//                                                    (failure: offer and code gone,
//                                                     notice) ─ unlock ─ publish
//   start_offer ─ "starting" ─> "tarlume-receive": plan, limits ─ POST ticket
//                 ─ granted: offer_to_job(copy, stage "sending")
//                 ─ refused: set_offer_stage "ready" ─ lock ─ notice ─ unlock ─ publish
//
// Every change finds its offer by id under the lock, so a dismissal made while a request
// runs is seen. The upload token and the ticket's secret go only into headers, the
// offer and the job: never into a notice, a log line or a trace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/jobs/app_state.h"
#include "desktop/jobs/link_offer.h"
#include "receive/page/receive_page.h"

namespace tarlume {

struct ReceiveRequestOptions {
  // Whole seconds for each request; none: the client's default of 120.
  std::optional<uint32_t> time_limit_s;
};

// The redeem thread's body: trades the link's code for the page at `origin`. Success:
// the offer with the id takes the page's description held to bounded_send_info: its
// name as its ticket view's remotePath and fileName, its owner as rootName, the whole as
// its page's `send`, with the stage "ready" and the upload token; a dismissed offer drops the reply. Failure: every offer with the id is
// removed, the code leaves opening_codes (the same link may then be opened again) and
// the notice takes the sentence: the client's failure ("<origin> is not a server
// address", "could not set up HTTPS"), describe_request_error's, the status sentences
// of ticket_reply_error, or "{host} answered in a way this version does not
// understand". Publishes in every case.
// Fails: never. Thread: any, without the lock; blocks for the request.
void redeem_receive_link(const std::shared_ptr<AppState>& state, const std::string& origin, const std::string& code,
                         uint64_t offer_id, const ReceiveRequestOptions& options = {});

// Starts redeem_receive_link on a released thread named "tarlume-redeem". When no
// thread can start, the redeem fails at once as above ("could not start the request"
// in the notice). Fails: never. Thread: any, without the lock.
void start_redeem_receive_link(std::shared_ptr<AppState> state, std::string origin, std::string code,
                               uint64_t offer_id, const ReceiveRequestOptions& options = {});

// The ticket thread's body, for the copy of an offer taken when Send was accepted, its
// page and its upload token: plans the chosen items, checks the page's limits (a broken
// one stops it without a request), asks for the ticket and hands the copy, with the
// ticket and the stage "sending", to offer_to_job. Only a set upload (version 2) to the
// copy's host and web port is taken. Any failure (the plan's "Tarlume cannot read what
// was chosen: ...", the first limit sentence, the request's sentences as for the
// redeem, "{host} answered in a way this version does not understand" for any other
// ticket, offer_to_job's answers such as kOfferGoneSentence) puts the live offer back
// to "ready" with its items, makes no job and sets the notice.
// Fails: never. Thread: any, without the lock; blocks for the request.
void request_receive_ticket(const std::shared_ptr<AppState>& state, LinkOffer copy, const Receive& page,
                            const std::string& token, const ReceiveRequestOptions& options = {});

}  // namespace tarlume
