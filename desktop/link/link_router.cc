/*
 * Works out what an opened link is by trying to decode it, first as a pairing envelope, then as a
 * receive envelope, and treats whatever is left as a transfer ticket. The link handler's event and
 * a second launch both end in route_open_link, which hands on to route_receive or route_transfer.
 * They share the AppState behind its lock: the codes already opened, the offers and the notice.
 * Each locked block here ends before a thread is started or the jobs are published, so a new offer
 * is in the list before its redeem begins.
 */
#include "desktop/link/link_router.h"

#include <mutex>
#include <utility>

#include "base/base64url.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/unicode_case.h"
#include "base/unicode_space.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/offer_start.h"
#include "desktop/jobs/receive_record.h"
#include "desktop/link/link_offers.h"
#include "desktop/link/receive_requests.h"
#include "desktop/link/server_version_check.h"
#include "desktop/link/transfer_link.h"
#include "engine/ticket/ticket.h"

namespace tarlume {

namespace {

constexpr std::string_view kRouterScheme = "tarlume://";
constexpr std::string_view kRouterTicketPath = "ticket/";
constexpr size_t kLongestCode = 128;

bool router_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool router_quote(char c, LinkQuotes quotes) { return c == '"' || (quotes == LinkQuotes::Both && c == '\''); }

// Each end is stripped on its own, so the marks need not pair up: two in front and one behind all
// go. The result is a view into the caller's text and must not outlive it.
std::string_view strip_router_quotes(std::string_view text, LinkQuotes quotes) {
  while (!text.empty() && router_quote(text.front(), quotes)) text.remove_prefix(1);
  while (!text.empty() && router_quote(text.back(), quotes)) text.remove_suffix(1);
  return text;
}

// Without the white space and double quotation marks around it, as the start's and a
// second launch's argument test reads it.
std::string_view bare_argument(std::string_view arg) {
  // Blanks outside the quotation marks go but blanks inside them stay, so an argument with a blank
  // after its opening mark does not count as a link.
  return strip_router_quotes(trim_unicode_space(arg), LinkQuotes::DoubleOnly);
}

// The receive-page offer of a new code: folder upload to the envelope's server, the
// page's description still to come.
LinkOffer receive_offer(const HandoffEnvelope& e, std::string origin, const Settings& settings) {
  const ServerAddress address = split_server_address(e.h, e.w);
  LinkOffer offer;
  offer.ticket.host = address.host;
  // The default HTTPS port is kept as 0: 443 becomes 0, while 8443 stays 8443.
  offer.ticket.web_port = address.port == 443 ? 0 : address.port;
  offer.ticket.direction = "upload";
  offer.ticket.folder = true;
  offer.first_time = true;
  // Only the host is compared, so a known host on another port is not a first time.
  for (const std::string& known : settings.known_hosts) {
    if (equals_ascii_nocase(known, address.host)) offer.first_time = false;
  }
  Receive page;
  page.stage = std::string(kReceiveOpening);
  page.origin = std::move(origin);
  offer.receive = std::move(page);
  return offer;
}

void start_redeem(const LinkApp& app, std::string origin, std::string code, uint64_t id) {
  if (app.seams.start_redeem) {
    app.seams.start_redeem(app.state, std::move(origin), std::move(code), id);
  } else {
    start_redeem_receive_link(app.state, std::move(origin), std::move(code), id);
  }
}

void start_version_check(const LinkApp& app, std::string origin) {
  if (app.seams.start_version_check) {
    app.seams.start_version_check(app.state, std::move(origin));
  } else {
    start_server_version_thread(app.state, std::move(origin));
  }
}

void show(const LinkApp& app) {
  if (app.seams.show_main_window) app.seams.show_main_window();
}

std::string pair_offer_payload(const std::string& origin, const std::string& code) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("origin", origin).field("code", code).end_object();
  (void)w.finish();
  return out;
}

// A receive-page link: the offer of a new code and its redeem; the origin either way.
std::string route_receive(const LinkApp& app, const HandoffEnvelope& e) {
  std::string origin = envelope_origin(e);
  uint64_t id = 0;
  {
    AppState& state = *app.state;
    const std::lock_guard lock(state.lock);
    // Testing and remembering the code are one step under the lock, so two openings at the same
    // moment make one offer. A repeat still answers the origin, and its server's version is
    // checked again.
    if (!state.opening_codes.insert(e.q).second) return origin;
    LinkOffer offer = receive_offer(e, origin, state.settings);
    offer.id = state.next_id++;
    // Copied out because the offer is moved into the list, and the redeem needs the id after the
    // lock is released.
    id = offer.id;
    state.offers.push_back(std::move(offer));
    state.notice.reset();
  }
  start_redeem(app, origin, e.q, id);
  return origin;
}

// A transfer link: its offer, started at once when it continues a job; the sentence.
std::optional<std::string> route_transfer(const LinkApp& app, std::string_view text,
                                          std::optional<std::string>& origin) {
  // Parsed here only for the origin; offer_from_link parses the text again and supplies the
  // refusal when it is no ticket.
  if (Result<Ticket> ticket = parse_transfer_link(text); ticket.ok()) origin = ticket->origin();
  OfferFromLink made = offer_from_link(*app.state, text);
  if (made.refusal) return std::move(made.refusal);
  if (made.made && made.made->start) return start_offer(*app.state, made.made->id);
  return std::nullopt;
}

// The scheme of an address (before its first ":"), when it is one.
std::optional<std::string_view> address_scheme(std::string_view address) {
  const size_t colon = address.find(':');
  // A colon at 0 would leave an empty scheme, and front() below needs at least one character.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = address.substr(0, colon);
  // A Windows path such as C:\dir gets through with the scheme "C"; it is the comparison in
  // is_link_address that turns it down.
  if (!router_alnum(scheme.front()) || (scheme.front() >= '0' && scheme.front() <= '9')) return std::nullopt;
  for (const char c : scheme) {
    if (!router_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return scheme;
}

}  // namespace

// Keeps "/", "?" and "@" out of the origin built from the host. Only the characters are checked,
// not whether they form a real name or address.
bool acceptable_link_host(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    if (!router_alnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']') return false;
  }
  return true;
}

bool acceptable_link_code(std::string_view code) {
  if (code.empty() || code.size() > kLongestCode) return false;
  for (const char c : code) {
    if (!router_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::optional<HandoffEnvelope> read_link_envelope(std::string_view text, LinkQuotes quotes) {
  // The second trim is for blanks inside the marks, which the first cannot reach. Marks that come
  // to light after it stay, and the decoding then has to deal with them.
  text = trim_unicode_space(strip_router_quotes(trim_unicode_space(text), quotes));
  if (text.starts_with(kRouterScheme)) {
    text.remove_prefix(kRouterScheme.size());
    while (text.starts_with(kRouterTicketPath)) text.remove_prefix(kRouterTicketPath.size());
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  Result<std::vector<uint8_t>> bytes = base64url_decode(text);
  if (!bytes.ok()) return std::nullopt;
  Result<HandoffEnvelope> envelope = HandoffEnvelope::parse(*bytes);
  if (!envelope.ok()) return std::nullopt;
  if (!acceptable_link_host(envelope->h) || !acceptable_link_code(envelope->q)) return std::nullopt;
  return std::move(*envelope);
}

std::string envelope_origin(const HandoffEnvelope& envelope) {
  // An envelope port of 0 stands for 443, so both values give the same origin.
  return LinkTarget{envelope.h, envelope.q, envelope.w == 0 ? uint16_t{443} : envelope.w}.origin();
}

std::optional<std::string> route_open_link(const LinkApp& app, std::string_view text) {
  // Pairing is tried first because it ends the routing here, before the notice, the version check
  // and publish_jobs.
  if (std::optional<HandoffEnvelope> e = read_link_envelope(text, LinkQuotes::Both);
      e && e->v == kPairingEnvelope && e->d == "sync") {
    if (app.seams.emit) app.seams.emit(kPairOfferEvent, pair_offer_payload(envelope_origin(*e), e->q));
    show(app);
    return std::nullopt;
  }

  std::optional<std::string> sentence;
  std::optional<std::string> origin;
  // Read again with the narrower quotes: apostrophes now stay in the text, so a receive link
  // wrapped in them goes the transfer way.
  if (std::optional<HandoffEnvelope> e = read_link_envelope(text, LinkQuotes::DoubleOnly);
      e && e->v == kReceiveEnvelope && e->d == "receive") {
    origin = route_receive(app, *e);
  } else {
    sentence = route_transfer(app, text, origin);
  }

  // The sentence is tested first because route_transfer can set an origin and still be refused,
  // for instance when the same file is already being copied; no version check starts then.
  if (sentence) {
    const std::lock_guard lock(app.state->lock);
    app.state->notice = *sentence;
  } else if (origin) {
    start_version_check(app, std::move(*origin));
  }
  publish_jobs(*app.state);
  return sentence;
}

void deep_link_listener(const LinkApp& app, std::string_view payload) {
  Result<json::Value> value = json::parse(payload);
  if (!value.ok() || value->as_array() == nullptr) return;
  // All items are checked before the first is routed, so a list of one link and one number routes
  // nothing. An empty list passes and only shows the window.
  for (const json::Value& item : *value->as_array()) {
    if (item.as_string() == nullptr) return;
  }
  for (const json::Value& item : *value->as_array()) (void)route_open_link(app, *item.as_string());
  show(app);
}

bool is_link_address(std::string_view address) {
  const std::optional<std::string_view> scheme = address_scheme(address);
  return scheme && equals_ascii_nocase(*scheme, "tarlume");
}

bool is_link_argument(std::string_view arg) { return starts_with_ascii_nocase(bare_argument(arg), kRouterScheme); }

std::optional<std::string> first_link_argument(std::span<const std::string> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    // The argument is returned as it came, with its blanks and quotation marks; the test strips
    // only its own view.
    if (is_link_argument(args[i])) return args[i];
  }
  return std::nullopt;
}

void on_second_instance(const LinkApp& app, std::span<const std::string> args, std::string_view cwd) {
  (void)cwd;
  // The two tests differ: "tarlume:x" is an address for the handler but no link argument, as it
  // lacks the "//", while a link still in quotation marks is the reverse.
  if (args.size() == 2 && app.seams.open_with_link_handler) {
    if (is_link_address(args[1])) app.seams.open_with_link_handler(args[1]);
  }
  bool background = false;
  for (size_t i = 1; i < args.size(); ++i) background = background || args[i] == "--background";
  if (!background) show(app);
  // Runs for a background launch too, which leaves out only the show call above.
  if (std::optional<std::string> link = first_link_argument(args)) (void)route_open_link(app, *link);
}

}  // namespace tarlume
