#include "engine/session/transport.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/fatal.h"
#include "base/stderr_write.h"
#include "engine/net/handshake.h"
#include "engine/report/worker_words.h"
#include "engine/session/tcp_streams.h"
#include "engine/ssh/ssh_start.h"

namespace tarlume {
namespace {

constexpr char kUdpName[] = "Tarlume (UDP)";
constexpr char kTcpName[] = "Tarlume (TCP)";

// The whole of "auto" must stay short enough that a blocked UDP port still leaves the
// streams time; an explicit "udp" has nothing to fall back to and waits longer.
constexpr uint64_t kAutoUdpLimitNs = 3'000'000'000;
constexpr uint64_t kUdpLimitNs = 10'000'000'000;

// A note the user reads while the session waits; an unwritable standard error ends the
// process rather than leaving the user with a silent wait.
void say(const TransferSettings& settings, const std::string& text) {
  if (!settings.report) return;
  if (!stderr_write(std::string(kNoteLinePrefix) + text + "\n")) fatal("cannot write to standard error");
}

// The route an automatic choice took, for the worker's reader ("udp" or "tcp"); a fixed
// transport's route is told by whoever fixed it.
void tell_route(const TransferSettings& settings, std::string_view route) {
  if (!settings.report) return;
  if (!stderr_write("tarlume-route: " + std::string(route) + "\n")) fatal("cannot write to standard error");
}

Result<Connection> tcp_connection(const SockAddr& tcp, std::span<const uint8_t, kSecretLen> secret,
                                  const TransferSettings& settings, uint32_t first_id) {
  TL_ASSIGN(TcpStreams streams, open_tcp_streams(tcp, settings.streams, settings.tcp_cc, secret, first_id));
  return Connection{StreamConnection{std::move(streams.pairs), std::move(streams.label), tcp.text()}};
}

Result<Connection> ssh_connection(const SshRoute& route, const std::string& udp_text,
                                  std::span<const uint8_t, kSecretLen> secret, const TransferSettings& settings,
                                  uint32_t first_id) {
  TL_ASSIGN(SshStreams streams, open_ssh_streams(route, settings.streams, secret, first_id));
  return Connection{StreamConnection{std::move(streams.pairs), std::move(streams.label), udp_text}};
}

Result<Connection> udp_connection(const SockAddr& udp, std::span<const uint8_t, kSecretLen> secret,
                                  const TransferSettings& settings, uint64_t limit_ns,
                                  std::span<const uint32_t> lane_ids, const ListenerCopyRequest& listener) {
  TL_ASSIGN(std::vector<Conn> lanes, connect_udp_lanes(udp, secret, settings, limit_ns, lane_ids, listener));
  return Connection{std::move(lanes)};
}

// A listener copy asks for at most this many paths, each at most this long.
constexpr size_t kListenerMaxPaths = 32;
constexpr size_t kListenerMaxPathBytes = 4096;

// What a listener is asked for, checked before anything goes on the wire. "send": the
// listener sends the named path (when not empty) and the extra ones; "recv": it saves
// under the named path, and the extra ones mean nothing to it.
Result<ListenerCopyRequest> listener_request(const std::string& mode, const std::optional<std::string>& path,
                                             const std::vector<std::string>& extra) {
  ListenerCopyRequest request;
  const bool named = path && !path->empty();
  if (mode == "send") {
    if (named) request.paths.push_back(*path);
    request.paths.insert(request.paths.end(), extra.begin(), extra.end());
    if (request.paths.empty()) return Error::msg("no path to copy from the listener");
    const bool too_long = std::any_of(request.paths.begin(), request.paths.end(),
                                      [](const std::string& p) { return p.size() > kListenerMaxPathBytes; });
    if (request.paths.size() > kListenerMaxPaths || too_long) {
      return Error::msg("too many or too long a path to ask the listener for in one copy");
    }
    return request;
  }
  if (named) {
    if (path->size() > kListenerMaxPathBytes) return Error::msg("the path on the listener is too long");
    request.extra = *path;
  }
  return request;
}

// A listener names the lanes itself. A plain send may fall back to streams on the
// listener's own address; a named copy exists only on UDP.
Result<Connection> connect_listener(const ListenerEndpoint& listener, const std::string& mode,
                                    const std::optional<std::string>& path, const std::vector<std::string>& extra,
                                    const TransferSettings& settings) {
  TL_ASSIGN(const ListenerCopyRequest request, listener_request(mode, path, extra));
  if (request.paths.empty() && !request.extra) {
    const std::optional<SockAddr> tcp =
        settings.transport == "udp" ? std::nullopt : std::optional<SockAddr>(listener.udp);
    return connect_transport(listener.udp, tcp, listener.secret, settings, {}, request);
  }
  if (settings.transport == "tcp" || settings.transport == "ssh") {
    return Error::msg(
        "copying a named path to or from a listener goes over the Tarlume protocol (UDP). Leave "
        "--transport on auto, or set it to udp.");
  }
  TransferSettings udp_only = settings;
  udp_only.transport = "udp";
  return connect_transport(listener.udp, std::nullopt, listener.secret, udp_only, {}, request);
}

// The start hands back the remote side's ports; the connection to them may fall back
// to streams over SSH, whose ssh children ask the start's askpass listener.
Result<BootResult> boot_ssh(const SshEndpoint& endpoint, const std::string& mode,
                            const std::optional<std::string>& path, const std::vector<std::string>& extra, bool sink,
                            const TransferSettings& settings) {
  BootRequest request;
  request.mode = mode;
  request.path = path;
  request.extra = extra;
  request.sink = sink;
  request.port = endpoint.remote_port;
  request.xfer = settings;
  TL_ASSIGN(SshBoot boot, boot_over_ssh(endpoint, request));
  const SshRoute route = boot.route();
  TL_ASSIGN(Connection connection,
            connect_transport(boot.udp, boot.tcp, boot.secret, settings, boot.conn_ids, ListenerCopyRequest{}, &route));
  return BootResult{std::move(connection), boot.child.take()};
}

}  // namespace

Result<Connection> connect_transport(const SockAddr& udp, const std::optional<SockAddr>& tcp,
                                     std::span<const uint8_t, kSecretLen> secret,
                                     const TransferSettings& settings,
                                     std::span<const uint32_t> lane_ids,
                                     const ListenerCopyRequest& listener, const SshRoute* ssh) {
  const uint32_t first_id = lane_ids.empty() ? 0 : lane_ids.front();
  const std::string udp_text = udp.text();
  if (settings.transport == "udp") {
    return udp_connection(udp, secret, settings, kUdpLimitNs, lane_ids, listener);
  }
  if (settings.transport == "tcp") {
    if (!tcp) return Error::msg("the remote side has no TCP port open");
    return tcp_connection(*tcp, secret, settings, first_id);
  }
  if (settings.transport == "ssh") {
    if (ssh == nullptr) return Error::msg("--transport ssh needs an SSH login (not --connect)");
    return ssh_connection(*ssh, udp_text, secret, settings, first_id);
  }

  say(settings, "connecting to " + udp_text + " over " + kUdpName);
  Result<Connection> lanes = udp_connection(udp, secret, settings, kAutoUdpLimitNs, lane_ids, listener);
  if (lanes.ok()) {
    const size_t count = std::get<std::vector<Conn>>(*lanes).size();
    say(settings, std::string("connected over ") + kUdpName + " on " + std::to_string(count) +
                      " lanes; waiting for the other side to start");
    tell_route(settings, "udp");
    return lanes;
  }
  // A listener's copy exists only on UDP: streams would lose the request.
  if (!listener.paths.empty() || listener.extra) return lanes;
  // The server answered and refused this key; streams carry the same key.
  if (lanes.error().holds<HelloRefused>()) return lanes;
  say(settings, std::string(kUdpName) + " did not get through (" + lanes.error().text() + "); trying " + kTcpName);
  if (tcp) {
    say(settings, "connecting to " + tcp->text() + " over " + kTcpName);
    Result<Connection> streams = tcp_connection(*tcp, secret, settings, first_id);
    if (streams.ok()) {
      say(settings, std::string("connected over ") + kTcpName + "; waiting for the other side to start");
      tell_route(settings, "tcp");
      return streams;
    }
    say(settings, std::string(kTcpName) + " did not work (" + streams.error().text() + ")");
  }
  if (ssh != nullptr) {
    say(settings, "sending through the Tarlume protocol over SSH");
    return ssh_connection(*ssh, udp_text, secret, settings, first_id);
  }
  return Error::msg(std::string("neither ") + kUdpName + " nor " + kTcpName + " reached " + udp_text);
}

Result<BootResult> boot_remote_side(const Endpoint& endpoint, const std::string& mode,
                                    const std::optional<std::string>& path,
                                    const std::vector<std::string>& extra, bool sink,
                                    const TransferSettings& settings) {
  if (const auto* ssh = std::get_if<SshEndpoint>(&endpoint)) return boot_ssh(*ssh, mode, path, extra, sink, settings);
  if (const auto* listener = std::get_if<ListenerEndpoint>(&endpoint)) {
    TL_ASSIGN(Connection connection, connect_listener(*listener, mode, path, extra, settings));
    return BootResult{std::move(connection), std::nullopt};
  }
  const auto* direct = std::get_if<DirectEndpoint>(&endpoint);
  if (direct == nullptr) return Error::msg("this build reaches only servers that prepared the transfer");
  const std::optional<SockAddr> tcp = settings.transport == "udp" ? std::nullopt : direct->tcp;
  TL_ASSIGN(Connection connection,
            connect_transport(direct->udp, tcp, direct->secret, settings, direct->lane_ids, ListenerCopyRequest{}));
  return BootResult{std::move(connection), std::nullopt};
}

}  // namespace tarlume
