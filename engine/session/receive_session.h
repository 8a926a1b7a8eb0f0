// One whole receive: route memory, reaching the other side, the transfer over lanes or
// streams into a sink opened for the offer, the check, the report, and the route
// remembered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/session/endpoint.h"
#include "engine/session/session_report.h"
#include "engine/tree/sink_open.h"
#include "engine/config/transfer_settings.h"

namespace tarlume {

// A UDP receive shorter than this (seconds) is not remembered.
inline constexpr double kRememberSeconds = 5.0;

// The rate route memory keeps of a UDP receive: the payload bytes moved now (`bytes`
// less `resumed_bytes`, at least 0) per second, grown by the packet overhead of lane 0's
// datagram size (its IPv4 packet over its block bytes); 0 for no time or a datagram
// too small to carry a block. Fails: never. Thread: any.
double receive_route_rate(uint64_t bytes, uint64_t resumed_bytes, double seconds, uint64_t datagram_size);

// Receives the offer of the other side of `endpoint` into `dest`. `paths` holds at
// least one path: the first names what the other side is to send.
// The route beside in the settings is used only for one path into a named place. A
// failure after the offer was accepted leaves in the report what arrived (`bytes`,
// `resumed_bytes`); a Close that says not ok after the file was kept leaves it kept.
// Fails: "no path to receive was named" (`paths` empty); boot_remote_side's failures;
// "cannot start a lane thread: <system error>"; lane 0's and the lanes' failures; "the
// sender reports that the copy is not correct; the file was not kept"; the stream
// receive's failures; wait_remote_exit's failures.
// Thread: the caller's, which runs lane 0.
Status run_receive_session(const Endpoint& endpoint, const std::vector<std::string>& paths,
                           const ReceiveDest& dest, const TransferSettings& settings,
                           SessionReport& report);

}  // namespace tarlume
