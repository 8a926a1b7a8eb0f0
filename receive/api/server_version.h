// What a server says of itself at /api/v1/version: the optional features it offers,
// its own version and the lowest client versions it accepts; and the capability check
// that the route decisions rest on.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "version/server_client.h"

namespace tarlume {

// Capability words, compared whole and byte for byte.
inline constexpr std::string_view kCapabilityTicketHttps = "ticket-https";   // tickets over HTTPS
inline constexpr std::string_view kCapabilityDataProbe = "data-probe";       // answers the fast-route probe
inline constexpr std::string_view kCapabilityRouteHandoff = "route-handoff"; // hands an upload between routes
inline constexpr std::string_view kCapabilityMultiRoute = "multi-route";     // HTTPS beside the fast route
inline constexpr std::string_view kCapabilityDelta = "delta";                // delta seeding of an upload
inline constexpr std::string_view kCapabilityDeltaFolder = "delta.folder";   // delta for folders

// The reply as the capability check reads it: {"capabilities": [...]} (empty when the
// key is missing), or the array form [[...]]. Other keys are skipped; a key given twice
// is refused.
struct Version {
  std::vector<std::string> capabilities;
  bool operator==(const Version&) const = default;
};
void json_fields(json::Fields& f, Version& v);

// The lowest client versions a server accepts; each empty when missing.
struct MinClient {
  std::string cli;
  std::string desktop;
  bool operator==(const MinClient&) const = default;
};
void json_fields(json::Fields& f, MinClient& m);

// The same reply as the version check reads it: "version" (empty when missing) and
// "minClient" (both texts empty when missing). Array forms as for every record.
struct ServerVersion {
  std::string version;
  MinClient min_client;
  bool operator==(const ServerVersion&) const = default;
};
void json_fields(json::Fields& f, ServerVersion& v);

// Asks the server for its version record with one 10 s deadline for the whole
// exchange, body included.
// Fails: describe_request_error's Unreached when no reply came (an untrusted
// certificate, nothing listening, a refused connection, no answer in time); "<address>
// answered the version request with <status>" for a status outside 200..299;
// not_understood over the cause for a late or unreadable body. Thread: any.
Result<Version> request_server_version(const ServerClient& client);

// Asks the server for its release and the lowest clients it accepts, as the check
// before a transfer reads them: 3 s for the reply's status and headers, and 3 s more
// for its body.
// Fails: describe_request_error's Unreached when no reply came; "<address> answered the
// version request with <status>" for a status outside 200..299; not_understood over the
// cause for a late, cut or unreadable body (a key twice, `minClient` null, HTML).
// Thread: any.
Result<ServerVersion> request_server_release(const ServerClient& client);

// request_server_version, every failure giving the empty list: features that need a
// capability are then simply not used.
// Fails: never. Thread: any.
Version fetch_server_version(const ServerClient& client);

// Whether the server's list holds `word`; every call asks the server again.
// Fails: never. Thread: any.
bool server_has_capability(const ServerClient& client, std::string_view word);

// Whether the probing ticket route may be tried: the list holds "ticket-https" and
// "data-probe", and the direction is exactly "download" or the list holds
// "route-handoff".
// Fails: never. Thread: any.
bool ticket_route_capable(std::span<const std::string> capabilities, std::string_view direction);

}  // namespace tarlume
