// Takes every opened link to its place: a pairing offer to the sync screens, a
// receive-page link to an offer whose page is fetched on a thread of its own, anything
// else to a transfer offer that may start at once; a failure sentence to the notice
// line, and a version check of the server of every link that raised none.
//
//   text ─ envelope? ─ pairing ─> emit "sync-pair-offer", show the window, done
//                    ─ receive ─ lock: code seen? offer "opening" ─ unlock ─> redeem thread
//                    ─ neither ─ offer_from_link ─> start_offer when it continues a job
//        ─ sentence: lock ─ notice ─ unlock   ─ none and a server: version thread
//        ─ publish_jobs
//
// The lock is held only for the short steps above, never across another routine that
// takes it. The threads started here are released (base/thread.h), so the exit can
// join them; they publish their own results.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/jobs/app_state.h"
#include "engine/ticket/handoff.h"

namespace tarlume {

// The page event of a pairing offer, and the link handler's in-process event of a
// newly opened link.
inline constexpr std::string_view kPairOfferEvent = "sync-pair-offer";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// The envelope kinds the router knows: version and purpose.
inline constexpr uint8_t kPairingEnvelope = 4;
inline constexpr uint8_t kReceiveEnvelope = 3;

// Which quotation marks around a link text the envelope reading takes off: both
// apostrophes and double quotation marks (pairing offers), or double ones only.
enum class LinkQuotes : uint8_t { Both, DoubleOnly };

// A host the router hands on: not empty, only ASCII letters, digits and "-.:[]".
// A code: 1 to 128 ASCII letters, digits, "-" or "_". Fail: never. Thread: any.
bool acceptable_link_host(std::string_view host);
bool acceptable_link_code(std::string_view code);

// The envelope a link text carries: white space (Unicode) trimmed, the quotation marks
// of `quotes` taken off both ends, trimmed again; a leading "tarlume://" (exactly, in
// lower case) dropped with every "ticket/" after it; trailing "/" dropped; the rest
// decoded as URL-safe base64 without padding and read as a HandoffEnvelope. None when
// any step fails or its host or code is not acceptable; kind and version are the
// caller's to check. Pure. Fail: never. Thread: any.
std::optional<HandoffEnvelope> read_link_envelope(std::string_view text, LinkQuotes quotes);

// The origin of an envelope: LinkTarget::origin of h and w (0 for 443).
// Fail: never. Thread: any.
std::string envelope_origin(const HandoffEnvelope& envelope);

// What the router reaches of the window and of the threads it starts. Every member may
// be called from the router's caller's thread, never with the AppState lock held.
struct LinkRouterSeams {
  // Sends an event with a JSON payload to every page; its failures are dropped.
  // Empty: nothing is sent.
  std::function<void(std::string_view event, const std::string& payload)> emit;
  // Shows the main window. Empty: nothing.
  std::function<void()> show_main_window;
  // The link handler takes `address` as its current link and sends kNewUrlEvent with
  // it, which reaches deep_link_listener. Empty: nothing.
  std::function<void(const std::string& address)> open_with_link_handler;
  // Starts the redeem of a new receive-page offer and the version check of a routed
  // link's server, each on a released thread. Empty: start_redeem_receive_link and
  // start_server_version_thread.
  std::function<void(std::shared_ptr<AppState>, std::string origin, std::string code, uint64_t offer_id)>
      start_redeem;
  std::function<void(std::shared_ptr<AppState>, std::string origin)> start_version_check;
};

// The application as the router sees it: the shared state and the window's seams.
struct LinkApp {
  std::shared_ptr<AppState> state;
  LinkRouterSeams seams;
};

// Routes one link text: answers the failure sentence (also put on the notice line) or
// none. Always publishes, except for a pairing offer, which touches neither the notice,
// the offers nor the snapshot and starts no check. Fail: never (the answer is the
// sentence). Thread: any, without the lock.
std::optional<std::string> route_open_link(const LinkApp& app, std::string_view text);

// The listener of kNewUrlEvent: a payload that is a JSON list of texts routes each, in
// order (results dropped), then shows the main window; any other payload does nothing.
// Fail: never. Thread: any, without the lock.
void deep_link_listener(const LinkApp& app, std::string_view payload);

// Whether `address` is an address of the link scheme: the scheme before its first ":"
// (a letter, then letters, digits, "+", "-" or ".") is "tarlume" in any ASCII case.
// Fail: never. Thread: any.
bool is_link_address(std::string_view address);

// Whether an argument qualifies as a start's or a second launch's link: trimmed of
// white space and then of double quotation marks at both ends, it begins with
// "tarlume://" in any ASCII case. Fail: never. Thread: any.
bool is_link_argument(std::string_view arg);

// The first argument after the program path that is_link_argument takes; none when
// there is none. Fail: never. Thread: any.
std::optional<std::string> first_link_argument(std::span<const std::string> args);

// A second launch's arguments (the program path first) handed over by the
// single-instance guard; its working folder is not used. Exactly one "tarlume:" address
// after the program goes to the link handler; the window is shown unless an argument
// after the program is exactly "--background"; then the first link argument is routed.
// Fail: never. Thread: any, without the lock.
void on_second_instance(const LinkApp& app, std::span<const std::string> args, std::string_view cwd);

}  // namespace tarlume
