// Writes what a session hands the counterpart it starts over SSH: the start request
// (compact JSON, sent as hexadecimal inside the remote command) and the two remote
// command texts, the start and one stream's relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/transfer_settings.h"

namespace tarlume {

// What the remote side is to do. Written in a fixed key order ("v", "op", "path",
// "extra", "sink", "port", "xfer"): the remote side reads exactly this form.
struct BootRequest {
  std::string mode;                 // "recv": the remote side receives; "send": it sends
  std::optional<std::string> path;  // what the session names on the remote side
  std::vector<std::string> extra;   // further paths to send (receive sessions)
  bool sink = false;                // a send session's data source is synthetic
  uint16_t port = 0;                // the endpoint's remote port
  TransferSettings xfer;            // after route memory adjusted it
};

// The request's JSON text without white space: "v":1, then the members in order, the
// settings as their "xfer" member.
// Fails: never. Thread: any.
std::string boot_request_text(const BootRequest& request);

// The text as lower-case hexadecimal, two digits a byte: the form the command carries.
// Fails: never. Thread: any.
std::string boot_request_hex(const BootRequest& request);

// `remote_path` + " serve " + the request's hexadecimal text.
// Fails: never. Thread: any.
std::string serve_command(std::string_view remote_path, const BootRequest& request);

// `remote_path` + " relay " + the remote side's TCP port in decimal.
// Fails: never. Thread: any.
std::string relay_command(std::string_view remote_path, uint16_t tcp_port);

}  // namespace tarlume
