#include "receive/api/server_version.h"

#include <algorithm>

#include "receive/api/bounds.h"

namespace tarlume {
namespace {

constexpr uint32_t kVersionLimitSeconds = 10;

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

Version fetch_server_version(const ServerClient& client) {
  HttpRequest request;
  request.target = "/api/v1/version";
  request.time_limit_s = kVersionLimitSeconds;
  request.one_deadline = true;
  const Result<HttpReply> reply = client.send(request, kMaxJsonReplyBytes);
  if (!reply.ok() || reply->status < 200 || reply->status > 299 || !reply->body_status.ok()) return {};
  Version version;
  if (!json::read(reply->body, version).ok()) return {};
  return version;
}

bool server_has_capability(const ServerClient& client, std::string_view word) {
  return holds(fetch_server_version(client).capabilities, word);
}

bool ticket_route_capable(std::span<const std::string> capabilities, std::string_view direction) {
  return holds(capabilities, kCapabilityTicketHttps) && holds(capabilities, kCapabilityDataProbe) &&
         (direction == "download" || holds(capabilities, kCapabilityRouteHandoff));
}

}  // namespace tarlume
