// Opens the streams of a Tarlume TCP transfer carried by ssh children: each child runs
// the remote side's relay to its TCP port, its output the stream's reader and its input
// the writer, and the set is keyed with the stream hello.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/ssh/askpass.h"
#include "engine/ssh/ssh_endpoint.h"
#include "engine/stream/stream_set.h"
#include "proto/crypto.h"

namespace tarlume {

// What opening streams over SSH needs: the login, the askpass listener of the start in
// progress (borrowed; null: ssh asks on its own), and the TCP port the remote side
// named.
struct SshRoute {
  SshEndpoint endpoint;
  std::string login;
  AskpassListener* askpass = nullptr;
  std::optional<uint16_t> tcp_port;
};

struct SshStreams {
  std::vector<StreamPair> pairs;
  std::string label;  // "SSH x<count>"
};

// Starts one ssh child per stream ("-T -- <login> <remote_path> relay <port>", the
// askpass variables of a token of its own, standard error shared with this process),
// then runs the stream hello over them with `secret` and `conn_id`. A count outside
// 1..64 starts no child and fails in the hello. On a failure the children started so
// far lose their pipes, are given a moment to end and are then killed and reaped.
// Fails: "the remote side has no TCP port open" (no port); "cannot run <ssh_program>"
// over the system error; the hello's failures. Thread: the session's.
Result<SshStreams> open_ssh_streams(const SshRoute& route, uint64_t count, std::span<const uint8_t, kSecretLen> secret,
                                    uint32_t conn_id);

}  // namespace tarlume
