// The test peer as the counterpart a session starts over SSH: the two subcommands the
// remote commands name, run as the whole program.
#pragma once

#include <string_view>

#include "base/release.h"

namespace tarlume::testpeer {

// The version text the peer's boot reply names, as this program's own.
inline constexpr std::string_view kPeerVersion = kRelease;
// What the other-version switch names instead.
inline constexpr std::string_view kPeerOtherVersion = "2.16.9";

// "serve <hex>": reads the request and the secret line, prepares the session on
// loopback ports of its own, prints the one reply line and serves until the transfer
// ends or standard input closes. Switches come from the environment (see main.cc).
// Result: the process's exit code (0: the transfer succeeded; 1: it failed or the
// peer was told to refuse; 127 under exit-at-once; 2: a switch it does not know).
// Thread: the program's main thread, before any other.
int peer_serve(std::string_view hex);

// "relay <port>": joins standard input and output to 127.0.0.1:<port> both ways; ends
// when the server closes, passing an end of standard input on as a half close.
// Result: the exit code (0, or 1 when the port cannot be reached or a copy fails).
// Thread: the program's main thread.
int peer_relay(std::string_view port);

}  // namespace tarlume::testpeer
