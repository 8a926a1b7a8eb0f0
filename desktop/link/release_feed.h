// Looks for a newer desktop release: reads the release description of the chosen
// channel on the product site and compares the release it names with this program's
// own version by semantic-version precedence.
//
//   check_update: lock ── betaUpdates ── unlock ── check_update_blocking ─> fetch_release_offer
//          site client (connect 10 s) ── GET <channel> (20 s + 20 s)
//          3xx: Location, https only ──> a client of that origin, at most 10 in a row
//          2xx: Offered ──> parse_release_version both ──> newer? UpdateOffer
//
// Each hop gets a client of its own origin, so its certificate is checked against the
// host the hop goes to; nothing here holds the application lock while it asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "desktop/jobs/app_state.h"

namespace tarlume {

// The release description of each channel, on the product site.
inline constexpr std::string_view kStableReleasePath = "/releases/desktop/latest/desktop.json";
inline constexpr std::string_view kBetaReleasePath = "/releases/desktop/beta/desktop.json";
// Redirects followed in a row; one more fails the check.
inline constexpr size_t kMaxReleaseRedirects = 10;
// Every failure's sentence begins so.
inline constexpr std::string_view kUpdateCheckFailed = "Could not check for updates";

// The release description: {"version": text}, required; other keys skipped, a key twice,
// a value that is no text or trailing text refused; the one-element array form too.
// Errors name "struct Offered".
struct Offered {
  std::string version;
  bool operator==(const Offered&) const = default;
};
void json_fields(json::Fields& f, Offered& o);

// One part of a pre-release text: a number, or any other text kept as it is.
struct PreReleasePart {
  bool numeric = false;
  uint64_t number = 0;  // numeric parts
  std::string text;     // the others
  bool operator==(const PreReleasePart&) const = default;
};

struct ReleaseVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  bool release = true;                      // the text holds no "-"
  std::vector<PreReleasePart> pre_release;  // after the first "-", split at "."; empty parts dropped
  bool operator==(const ReleaseVersion&) const = default;
};

// Reads a version text, not trimmed: split at its first "-"; the core exactly three
// unsigned 64-bit decimal numbers joined by "." (digits only: "v2.18.0", " 2.18.0",
// "2.18" and "2.18.0+7" are no version); the rest a pre-release, even when empty.
// Fails: never; none for a text that is no version. Thread: any.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Whether `a` is newer than `b`: the numbers, then a release over a pre-release, then
// the pre-release parts pairwise (text over number, numbers by value, texts by bytes, a
// longer text over its prefix), then more parts over fewer; equal is not newer.
// Fails: never. Thread: any.
bool release_newer(const ReleaseVersion& a, const ReleaseVersion& b);

// What the command answers when a newer release is offered: {"version", "url"}.
struct UpdateOffer {
  std::string version;  // as the description gave it
  std::string url;      // the release's page, or the download page for a release
  bool operator==(const UpdateOffer&) const = default;
};
void json_fields(json::Fields& f, UpdateOffer& o);

// The page of an offered version: "<site>/releases/v<version>/" when the text holds a
// "-", else the download page. Fails: never. Thread: any.
std::string release_page(std::string_view offered);

// The offer when `offered` is newer than `own`; none when it is not, or when either
// text is no version (an unreadable version is no failure). Pure.
// Fails: never. Thread: any.
std::optional<UpdateOffer> offer_if_newer(std::string_view offered, std::string_view own);

// Where a redirect's Location leads from `origin` + `target`: an absolute https address
// (its origin and path, "/" when it has none), "//host/path" on https, a path from the
// root, a query or a relative path on the current origin. A fragment is dropped.
struct FeedPlace {
  std::string origin;
  std::string target;
  bool operator==(const FeedPlace&) const = default;
};
// Fails: "the release description moved to <location>, which is not an https address"
// for any other scheme (plain http above all: the release would come in the clear);
// "a redirect without a Location" for an empty one. Thread: any.
Result<FeedPlace> follow_location(const FeedPlace& from, std::string_view location);

// Reads the channel's release description from the product site with the identity text
// as User-Agent and the trust of tls_client_config: 10 s to connect, 20 s for each
// reply's head and 20 s more for its body, redirects followed as follow_location says,
// at most kMaxReleaseRedirects in a row; then offer_if_newer against `own_version`.
// Fails: "Could not check for updates: " and the cause: a client that cannot be made
// (ServerClient::make's texts), a Location refused by follow_location (before any
// request to it), "more than 10 redirects in a row", no reply, "<address> answered
// <path> with <status>" for 400..599, a body that did not arrive, a body that is no
// Offered. Thread: any but the window's; blocks.
Result<std::optional<UpdateOffer>> fetch_release_offer(bool beta, std::string_view own_version,
                                                       std::string_view identity_text);

// The command's blocking task: fetch_release_offer with the program's identity text.
// Fails: as fetch_release_offer. Thread: a blocking one.
Result<std::optional<UpdateOffer>> check_update_blocking(std::string_view own_version, bool beta);

// This program's version as the update check compares it: the release and its
// pre-release suffix, "2.17.0-dev.17". Fails: never. Thread: any.
std::string own_version_text();

// The check_update command's body: reads betaUpdates under the lock, then runs
// check_update_blocking; none when no newer release is offered. Fails: the sentence of
// fetch_release_offer unchanged. Thread: a blocking one, without the lock.
Result<std::optional<UpdateOffer>> check_update(AppState& state);

}  // namespace tarlume
