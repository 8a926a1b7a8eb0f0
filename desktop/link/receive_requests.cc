#include "desktop/link/receive_requests.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/json_write.h"
#include "base/thread.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/offer_items.h"
#include "desktop/jobs/offer_start.h"
#include "desktop/jobs/receive_record.h"
#include "desktop/jobs/ticket_notices.h"
#include "desktop/jobs/ticket_view.h"
#include "receive/api/ticket_request.h"
#include "receive/api/ticket_types.h"
#include "receive/page/receive_limits.h"

namespace tarlume {
namespace fs = std::filesystem;
namespace {

// The one sentence a failure shows: its outermost phrase, else its root's text. Causes
// below it are for the logs of other layers, never for the notice line.
std::string shown_sentence(const Error& e) {
  return e.phrases().empty() ? e.root_text() : e.phrases().front();
}

Result<ServerClient> page_client(AppState& state, const std::string& origin) {
  if (state.hooks.make_server_client) return state.hooks.make_server_client(state, origin);
  return make_server_client(origin);
}

HttpRequest page_post(std::string_view call, std::string body, const ReceiveRequestOptions& options) {
  HttpRequest request;
  request.method = "POST";
  request.target = std::string(kReceiveApi) + std::string(call);
  request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  request.body = std::move(body);
  request.time_limit_s = options.time_limit_s;
  return request;
}

// One call's reply read as T; the failure carries the user sentence.
template <class T>
Status page_call(AppState& state, const std::string& origin, const HttpRequest& request, T& out) {
  Result<ServerClient> client = page_client(state, origin);
  if (!client.ok()) return Error::msg(shown_sentence(client.error()));
  Result<HttpReply> reply = ticket_send(*client, request);
  if (!reply.ok()) return reply.error();
  return ticket_read_record(*client, *reply, out);
}

Result<Redeemed> redeem(AppState& state, const std::string& origin, const std::string& code,
                        const ReceiveRequestOptions& options) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.field("code", code);
  w.end_object();
  Redeemed redeemed;
  TL_TRY(page_call(state, origin, page_post("redeem", std::move(body), options), redeemed));
  return redeemed;
}

void redeem_failed(AppState& state, const std::string& code, uint64_t offer_id, std::string sentence) {
  {
    const std::lock_guard lock(state.lock);
    std::erase_if(state.offers, [&](const LinkOffer& o) { return o.id == offer_id; });
    // Opening the same link again must make a new offer and a new redeem.
    state.opening_codes.erase(code);
    state.notice = std::move(sentence);
  }
  publish_jobs(state);
}

void ticket_failed(AppState& state, uint64_t offer_id, std::string sentence) {
  set_offer_stage(state, offer_id, kReceiveReady);
  {
    const std::lock_guard lock(state.lock);
    state.notice = std::move(sentence);
  }
  publish_jobs(state);
}

// The ticket for the planned files, or the failure's sentence. A send to a page can only
// be a set upload to the page's own server: any other grant would write the server's
// bytes over the user's files or send the chosen ones elsewhere.
Result<ReceiveTicket> ask_ticket(AppState& state, const std::string& origin, const TicketView& page_server,
                                 const std::string& token, std::span<const PlannedFile> files,
                                 const ReceiveRequestOptions& options) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.field("files", ticket_files_json(files));
  w.end_object();
  HttpRequest request = page_post("ticket", std::move(body), options);
  add_upload_header(request, token);
  Result<ServerClient> client = page_client(state, origin);
  if (!client.ok()) return Error::msg(shown_sentence(client.error()));
  TL_ASSIGN(const HttpReply reply, ticket_send(*client, request));
  ReceiveTicket granted;
  TL_TRY(ticket_read_record(*client, reply, granted));
  const std::optional<TicketView> view = upload_ticket_to(granted.ticket, page_server);
  if (!view || !view->folder) {
    return not_understood(*client, Error::msg("the granted ticket is not a set upload to the page's server"));
  }
  return granted;
}

}  // namespace

void redeem_receive_link(const std::shared_ptr<AppState>& state, const std::string& origin, const std::string& code,
                         uint64_t offer_id, const ReceiveRequestOptions& options) {
  Result<Redeemed> redeemed = redeem(*state, origin, code, options);
  if (!redeemed.ok()) {
    redeem_failed(*state, code, offer_id, shown_sentence(redeemed.error()));
    return;
  }
  {
    const std::lock_guard lock(state->lock);
    // A dismissed offer drops the reply without a word.
    if (LinkOffer* offer = find_offer(*state, offer_id)) {
      redeemed->send = bounded_send_info(std::move(redeemed->send));
      offer->ticket.remote_path = redeemed->send.name;
      offer->ticket.file_name = redeemed->send.name;
      offer->ticket.root_name = redeemed->send.owner_name;
      if (offer->receive) {
        offer->receive->send = std::move(redeemed->send);
        offer->receive->stage = std::string(kReceiveReady);
        offer->receive->upload_token = std::move(redeemed->upload_token);
      }
    }
  }
  publish_jobs(*state);
}

void start_redeem_receive_link(std::shared_ptr<AppState> state, std::string origin, std::string code,
                               uint64_t offer_id, const ReceiveRequestOptions& options) {
  Result<Thread<void>> thread =
      spawn_thread("tarlume-redeem", [state, origin, code, offer_id, options] {
        redeem_receive_link(state, origin, code, offer_id, options);
      });
  if (thread.ok()) {
    release_thread(std::move(thread).value());
    return;
  }
  redeem_failed(*state, code, offer_id, "could not start the request");
}

void request_receive_ticket(const std::shared_ptr<AppState>& state, LinkOffer copy, const Receive& page,
                            const std::string& token, const ReceiveRequestOptions& options) {
  const uint64_t offer_id = copy.id;
  std::vector<fs::path> paths;
  paths.reserve(copy.items.size());
  for (const OfferItem& item : copy.items) paths.push_back(item.path);
  Result<std::vector<PlannedFile>> planned = plan_chosen_files(paths);
  if (!planned.ok()) {
    ticket_failed(*state, offer_id, planned.error().text());
    return;
  }
  // The files may have changed since they were chosen: the limits are checked again on
  // what is sent, and a broken one asks the server nothing.
  if (std::vector<std::string> broken = receive_check_limits(page.send, *planned); !broken.empty()) {
    ticket_failed(*state, offer_id, std::move(broken.front()));
    return;
  }
  Result<ReceiveTicket> granted = ask_ticket(*state, page.origin, copy.ticket, token, *planned, options);
  if (!granted.ok()) {
    ticket_failed(*state, offer_id, shown_sentence(granted.error()));
    return;
  }
  copy.ticket_text = std::move(granted->ticket);
  if (copy.receive) copy.receive->stage = std::string(kReceiveSending);
  if (std::optional<std::string> refused = offer_to_job(*state, std::move(copy))) {
    ticket_failed(*state, offer_id, std::move(*refused));
  }
}

}  // namespace tarlume
