// Reaching the other side: the transport a session uses (Tarlume UDP lanes, Tarlume
// TCP streams, or "auto": UDP within 3 s, then TCP, saying each step on standard
// error), and boot_remote_side over the kinds of endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "engine/net/conn.h"
#include "engine/net/lane_socket.h"
#include "engine/session/endpoint.h"
#include "engine/session/session_report.h"
#include "engine/session/udp_connect.h"
#include "engine/ssh/ssh_streams.h"
#include "engine/stream/stream_set.h"
#include "engine/config/transfer_settings.h"
#include "proto/crypto.h"

namespace tarlume {

// Handshaken TCP (or SSH-carried) streams with their label and address text.
struct StreamConnection {
  std::vector<StreamPair> pairs;
  std::string label;    // "TCP x8 (bbr)"
  std::string address;  // standard socket-address form
};

// UDP lanes (lane 0 first) or streams.
using Connection = std::variant<std::vector<Conn>, StreamConnection>;

struct BootResult {
  Connection connection;
  std::optional<RemoteChild> child;  // only after an SSH start
};

// Opens the connection the settings' transport names ("udp", "tcp", "ssh"; anything
// else is "auto"). `tcp` none: the server has no TCP port; `ssh` null: no streams over
// SSH (only an SSH start gives a route). The explicit choices say nothing; "auto" tries
// UDP within 3 s, then TCP, then, with a route, streams over SSH, and with the
// settings' report flag says each step on standard error ("tarlume: connecting to
// <address> over Tarlume (UDP)", "... did not get through (<error>); trying Tarlume
// (TCP)", ..., "sending through the Tarlume protocol over SSH"), then the route it
// took ("tarlume-route: udp" or "tarlume-route: tcp"). A listener copy
// request keeps the UDP failure: only UDP carries it. Explicit "udp" gives lane 0 10 s.
// Streams over SSH carry the UDP address as their address text.
// Fails: "the remote side has no TCP port open"; "--transport ssh needs an SSH login
// (not --connect)"; "neither Tarlume (UDP) nor Tarlume (TCP) reached <udp address>"
// (auto without a route); the failures of connect_udp_lanes, open_tcp_streams and
// open_ssh_streams for the explicit choices, and of open_ssh_streams as auto's last try.
// Thread: the session's; blocks until connected or failed.
Result<Connection> connect_transport(const SockAddr& udp, const std::optional<SockAddr>& tcp,
                                     std::span<const uint8_t, kSecretLen> secret,
                                     const TransferSettings& settings,
                                     std::span<const uint32_t> lane_ids,
                                     const ListenerCopyRequest& listener, const SshRoute* ssh = nullptr);

// Reaches the other side of `endpoint`. Direct endpoints only call connect_transport
// (no TCP address when the transport is "udp"); `mode` ("recv" or "send"), `path`,
// `extra` and `sink` matter to the counterparts a session starts itself.
// A listener ("send": copy `path`, when not empty, and `extra` from it; "recv": send to
// it, saving under `path` when not empty) is asked along with lane 0's hello, and every
// check of the request comes before any traffic. Without a name it is a plain send to
// the listener's address (on UDP, or unless the transport is "udp" on TCP at the same
// address); with one, Tarlume UDP only.
// Fails: connect_transport's failures; for a listener "no path to copy from the
// listener", "too many or too long a path to ask the listener for in one copy" (over
// 32 paths or a path over 4096 bytes), "the path on the listener is too long" (over
// 4096 bytes), "copying a named path to or from a listener goes over the Tarlume
// protocol (UDP). Leave --transport on auto, or set it to udp." (a name with "tcp" or
// "ssh"); for an SSH login the start's failures (boot_over_ssh, with the endpoint's
// remote_port and the settings in the start request), then connect_transport's to the
// ports the remote side named (the remote side killed and reaped on a failure).
// Thread: the session's.
Result<BootResult> boot_remote_side(const Endpoint& endpoint, const std::string& mode,
                                    const std::optional<std::string>& path,
                                    const std::vector<std::string>& extra, bool sink,
                                    const TransferSettings& settings);

}  // namespace tarlume
