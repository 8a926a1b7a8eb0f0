/*
 * Asks a server for its version record and answers capability questions from it. Both requests run
 * through one template that reads the same endpoint into either of two records, with a different
 * time limit and deadline mode. Failures travel up as results until fetch_server_version flattens
 * them, so a capability check against an unreachable server answers no.
 */
#include "receive/api/server_version.h"

#include <algorithm>

#include "receive/api/bounds.h"
#include "receive/api/request_error.h"
#include "receive/api/ticket_request.h"

namespace tarlume {
namespace {

constexpr uint32_t kVersionLimitSeconds = 10;
// The check before a transfer: an unreachable server holds up only its first transfer,
// by a few seconds.
constexpr uint32_t kReleaseLimitSeconds = 3;

bool holds(std::span<const std::string> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

void json_fields(json::Fields& f, Version& v) {
  f.name("Version");
  f.defaulted("capabilities", v.capabilities);
}

void json_fields(json::Fields& f, MinClient& m) {
  f.name("MinClient");
  f.defaulted("cli", m.cli);
  f.defaulted("desktop", m.desktop);
}

void json_fields(json::Fields& f, ServerVersion& v) {
  f.name("ServerVersion");
  f.defaulted("version", v.version);
  f.defaulted("minClient", v.min_client);
}

namespace {

template <class Record>
Result<Record> read_version_reply(const ServerClient& client, uint32_t limit_s, bool one_deadline) {
  HttpRequest request;
  request.target = "/api/v1/version";
  request.time_limit_s = limit_s;
  request.one_deadline = one_deadline;
  const Result<HttpReply> reply = client.send(request, kMaxJsonReplyBytes);
  if (!reply.ok()) return describe_request_error(client, reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return Error::msg(client.address + " answered the version request with " + std::to_string(reply->status));
  }
  // Tested after the status, so an error status is reported as such even when its body was cut
  // short. A failed body_status means that the reply began but its body did not arrive properly,
  // which is why it becomes not_understood and not Unreached.
  if (!reply->body_status.ok()) return not_understood(client, reply->body_status.error());
  Record record;
  if (Status read = json::read(reply->body, record); !read.ok()) return not_understood(client, read.error());
  return record;
}

}  // namespace

Result<Version> request_server_version(const ServerClient& client) {
  return read_version_reply<Version>(client, kVersionLimitSeconds, true);
}

Result<ServerVersion> request_server_release(const ServerClient& client) {
  return read_version_reply<ServerVersion>(client, kReleaseLimitSeconds, false);
}

Version fetch_server_version(const ServerClient& client) {
  Result<Version> version = request_server_version(client);
  // The failure is dropped here, so a caller cannot tell an unreachable server from one that lists
  // nothing.
  if (!version.ok()) return {};
  return std::move(version).value();
}

bool server_has_capability(const ServerClient& client, std::string_view word) {
  return holds(fetch_server_version(client).capabilities, word);
}

bool ticket_route_capable(std::span<const std::string> capabilities, std::string_view direction) {
  // A list of "ticket-https" and "data-probe" passes for "download" and fails for "upload". Any
  // direction other than the exact word "download" needs the handoff word too.
  return holds(capabilities, kCapabilityTicketHttps) && holds(capabilities, kCapabilityDataProbe) &&
         (direction == "download" || holds(capabilities, kCapabilityRouteHandoff));
}

}  // namespace tarlume
