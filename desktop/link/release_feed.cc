/*
 * Fetches a channel's release description and turns the version in it into an update offer when
 * that version beats the running one. The request side is a loop: each round makes a client for
 * the current origin, and a redirect's Location is resolved against the place that sent it, giving
 * the next round its origin and target. The comparing side works on text alone, splitting both
 * versions into numbers and pre-release parts. The one piece of shared state read is the beta
 * setting, copied out under the lock before the request starts.
 */
#include "desktop/link/release_feed.h"

#include <algorithm>
#include <utility>

#include "base/decimal.h"
#include "base/release.h"
#include "receive/api/ticket_request.h"
#include "version/client_identity.h"
#include "version/server_client.h"
#include "version/version.h"

namespace tarlume {
namespace {

constexpr uint32_t kFeedConnectLimitSeconds = 10;
constexpr uint32_t kFeedRequestLimitSeconds = 20;
// A release description is a few bytes; anything near this is not one.
constexpr uint64_t kMaxReleaseBodyBytes = uint64_t{1} << 20;

// -1, 0 or 1 as a is older, equal or newer than b.
int compare_parts(const PreReleasePart& a, const PreReleasePart& b) {
  // Kinds are settled first, so below this line both parts are of one kind. Between "-7" and
  // "-dev" the number 7 is the older.
  if (a.numeric != b.numeric) return a.numeric ? -1 : 1;
  // By value, 9 is older than 17, so "dev.9" comes before "dev.17"; comparing bytes would turn
  // that round.
  if (a.numeric) return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
  const int c = a.text.compare(b.text);  // bytes, and a prefix before the longer text
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The scheme of an absolute address, lower-cased; empty for a relative one.
std::string location_scheme(std::string_view location) {
  const size_t colon = location.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  const std::string_view scheme = location.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), scheme_char)) return {};
  std::string lower;
  for (char c : scheme) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower;
}

FeedPlace split_address(std::string_view rest) {  // what follows "https://"
  const size_t end = rest.find_first_of("/?");
  FeedPlace place{"https://" + std::string(rest.substr(0, end)), "/"};
  if (end == std::string_view::npos) return place;
  // A query straight after the host gets the path it lacks: "host?x=1" becomes the target "/?x=1",
  // as a request target has to begin with "/".
  place.target = rest[end] == '?' ? "/" + std::string(rest.substr(end)) : std::string(rest.substr(end));
  return place;
}

Error update_failure(Error cause) { return std::move(cause).context(std::string(kUpdateCheckFailed)); }

}  // namespace

void json_fields(json::Fields& f, Offered& o) {
  f.name("Offered");
  f.required("version", o.version);
}

void json_fields(json::Fields& f, UpdateOffer& o) {
  f.name("UpdateOffer");
  f.required("version", o.version);
  f.required("url", o.url);
}

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  ReleaseVersion v;
  const size_t dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  uint64_t* const numbers[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? core.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    const std::optional<uint64_t> n = read_decimal_u64(core.substr(0, dot));
    if (!n) return std::nullopt;
    *numbers[i] = *n;
    // The guard matters only in the last round: there is no dot left to step over then.
    if (dot != std::string_view::npos) core.remove_prefix(dot + 1);
  }
  if (dash == std::string_view::npos) return v;
  // Set by the dash alone, so "2.18.0-" with nothing after it still ranks below "2.18.0".
  v.release = false;
  std::string_view pre = text.substr(dash + 1);
  while (!pre.empty()) {
    const size_t dot = pre.find('.');
    const std::string_view part = pre.substr(0, dot);
    if (!part.empty()) {
      PreReleasePart p;
      if (const std::optional<uint64_t> n = read_decimal_u64(part)) {
        p.numeric = true;
        p.number = *n;
      } else {
        // A part that does not read as a number is kept as text, so no pre-release part can make
        // the whole version unreadable.
        p.text = std::string(part);
      }
      v.pre_release.push_back(std::move(p));
    }
    // Without this stop the last part would loop forever: npos + 1 wraps to 0, and
    // remove_prefix(0) would leave `pre` as it was.
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  return v;
}

bool release_newer(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  if (a.patch != b.patch) return a.patch > b.patch;
  // Reached with equal numbers, where the one without a dash wins: "2.17.0" is newer than
  // "2.17.0-dev.17".
  if (a.release != b.release) return a.release;
  const size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < common; ++i) {
    if (const int c = compare_parts(a.pre_release[i], b.pre_release[i]); c != 0) return c > 0;
  }
  // All shared parts are equal here, so "dev.17.1" beats "dev.17". Two releases both have zero
  // parts and give false, which keeps an equal version from being offered.
  return a.pre_release.size() > b.pre_release.size();
}

std::string release_page(std::string_view offered) {
  if (offered.find('-') == std::string_view::npos) return download_page(ClientProduct::Desktop);
  return site_origin() + "/releases/v" + std::string(offered) + "/";
}

std::optional<UpdateOffer> offer_if_newer(std::string_view offered, std::string_view own) {
  const std::optional<ReleaseVersion> theirs = parse_release_version(offered);
  const std::optional<ReleaseVersion> ours = parse_release_version(own);
  if (!theirs || !ours || !release_newer(*theirs, *ours)) return std::nullopt;
  // The offer carries the text as received, not one rebuilt from the numbers, so the page address
  // matches what the description named.
  return UpdateOffer{std::string(offered), release_page(offered)};
}

Result<FeedPlace> follow_location(const FeedPlace& from, std::string_view location) {
  // Cutting the fragment first means a Location of just "#top" counts as empty and fails below.
  location = location.substr(0, location.find('#'));
  if (location.empty()) return Error::msg("a redirect without a Location");
  const std::string scheme = location_scheme(location);
  if (scheme == "https") {
    const size_t colon = location.find(':');
    std::string_view rest = location.substr(colon + 1);
    // "https:path" has the right scheme but names no host to ask.
    if (!rest.starts_with("//")) {
      return Error::msg("the release description moved to " + std::string(location) +
                        ", which is not an https address");
    }
    return split_address(rest.substr(2));
  }
  if (!scheme.empty()) {
    return Error::msg("the release description moved to " + std::string(location) + ", which is not an https address");
  }
  // Has to come before the single "/" test below, which "//host/x" would also pass, keeping the
  // request on the old origin.
  if (location.starts_with("//")) return split_address(location.substr(2));
  // The old query is dropped before the last "/" is looked for, since a query may hold slashes of
  // its own.
  const std::string_view path = std::string_view(from.target).substr(0, from.target.find('?'));
  if (location.front() == '/') return FeedPlace{from.origin, std::string(location)};
  if (location.front() == '?') return FeedPlace{from.origin, std::string(path) + std::string(location)};
  // A relative path replaces the current path's last part.
  const std::string_view folder = path.substr(0, path.rfind('/') + 1);
  // From "/releases/desktop/beta/desktop.json", "next.json" leads to
  // "/releases/desktop/beta/next.json".
  return FeedPlace{from.origin, std::string(folder) + std::string(location)};
}

Result<std::optional<UpdateOffer>> fetch_release_offer(bool beta, std::string_view own_version,
                                                       std::string_view identity_text) {
  FeedPlace place{site_origin(), std::string(beta ? kBetaReleasePath : kStableReleasePath)};
  ServerClientOptions options;
  options.connect_limit_s = kFeedConnectLimitSeconds;
  // Counts redirects already followed: with a limit of 10, the first request and ten more may go
  // out, and a redirect in the eleventh reply fails the check.
  for (size_t redirects = 0;; ++redirects) {
    Result<ServerClient> client = ServerClient::make(place.origin, identity_text, options);
    if (!client.ok()) return update_failure(std::move(client).error());
    HttpRequest request;
    request.target = place.target;
    request.time_limit_s = kFeedRequestLimitSeconds;
    Result<HttpReply> reply = client->send(request, kMaxReleaseBodyBytes);
    if (!reply.ok()) return update_failure(std::move(reply).error());
    const uint16_t status = reply->status;
    const bool moved = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect status without the header is not followed; its body is read below like that of
    // any other reply.
    if (moved && reply->header("location") != nullptr) {
      if (redirects == kMaxReleaseRedirects) {
        return update_failure(Error::msg("more than " + std::to_string(kMaxReleaseRedirects) + " redirects in a row"));
      }
      Result<FeedPlace> next = follow_location(place, *reply->header("location"));
      if (!next.ok()) return update_failure(std::move(next).error());
      // The next round builds a new client from this origin, so `client` and `reply` must not be
      // used past this point.
      place = std::move(next).value();
      continue;
    }
    if (status >= 400 && status <= 599) {
      return update_failure(
          Error::msg(client->address + " answered " + place.target + " with " + std::to_string(status)));
    }
    // Checked after the status, so an error reply whose body broke off is still reported by its
    // status.
    if (!reply->body_status.ok()) return update_failure(std::move(reply->body_status).error());
    Offered offered;
    if (Status read = json::read(reply->body, offered); !read.ok()) {
      return update_failure(std::move(read).error().context("reading " + client->address + place.target));
    }
    return offer_if_newer(offered.version, own_version);
  }
}

Result<std::optional<UpdateOffer>> check_update_blocking(std::string_view own_version, bool beta) {
  return fetch_release_offer(beta, own_version, user_agent_text());
}

std::string own_version_text() { return std::string(kRelease) + std::string(kBuildSuffix); }

Result<std::optional<UpdateOffer>> check_update(AppState& state) {
  bool beta = false;
  {
    const std::lock_guard lock(state.lock);
    // Copied so that the lock is free during the request, which may block for many seconds.
    beta = state.settings.beta_updates;
  }
  return check_update_blocking(own_version_text(), beta);
}

}  // namespace tarlume
