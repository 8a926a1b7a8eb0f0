// Starts the counterpart on another machine over an SSH login: logs in once (a shared
// master connection serves the later ssh children), starts the remote side's `serve`
// with the start request, hands it a fresh session secret on its input, reads its one
// boot reply line and resolves the machine's address meanwhile. What it hands back
// names the ports the reply gave; the session's transport connects to them.
//
//   session thread ── probe ssh ── serve ssh ──(secret line)──> remote side
//        │                             └─ stdout ──> [reader thread] ──(1 slot)──┐
//        ├─ [resolve thread]: "ssh -G" and the resolver, waited for after the reply
//        └─ waits for the line (limit: SshStartLimits), then hands back the SshBoot
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/release.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "engine/net/resolver.h"
#include "engine/ssh/askpass.h"
#include "engine/ssh/boot_request.h"
#include "engine/ssh/remote_exit.h"
#include "engine/ssh/ssh_endpoint.h"
#include "engine/ssh/ssh_streams.h"
#include "proto/crypto.h"

namespace tarlume {

// This program's version; the remote side must run exactly the same.
inline constexpr std::string_view kOwnVersion = kRelease;

// How long the remote side has to send its boot reply.
inline constexpr uint64_t kBootReplyLimitNs = 120'000'000'000;

// What tests shorten.
struct SshStartLimits {
  uint64_t reply_limit_ns = kBootReplyLimitNs;  // whole seconds in the failure text
  // The reply's wait and a refused remote side's end go by it.
  WaitClock clock = WaitClock::system();
};

// A started remote side, as the session connects to it: the ports its reply named on
// the machine's address, the session secret it was given and the lanes it prepared;
// the login's askpass listener (open until the boot goes, for the ssh children of
// streams over SSH) and the remote side's child. Dropping the boot kills and reaps a
// child not taken, then closes the listener.
struct SshBoot {
  SockAddr udp;                  // the machine's address with the reply's port
  std::optional<SockAddr> tcp;   // with the reply's TCP port; none: no TCP streams
  std::array<uint8_t, kSecretLen> secret{};
  std::vector<uint32_t> conn_ids;  // the reply's lane ids, in lane order
  SshEndpoint endpoint;
  std::optional<uint16_t> tcp_port;  // the reply's, for the relay of streams over SSH
  AskpassListener askpass;
  RemoteChildGuard child;  // declared last: killed before the listener closes

  // The route of streams over SSH to this remote side; it borrows `askpass`, so it is
  // good while the boot lives where it is. Fails: never. Thread: the session's.
  SshRoute route() { return SshRoute{endpoint, endpoint.login, &askpass, tcp_port}; }
};

// The value of the first line of `ssh -G` output that begins with "hostname " (a
// trailing carriage return dropped, white space trimmed); none without such a line.
// Fails: never. Thread: any.
std::optional<std::string> host_from_query(std::string_view output);

// The address of the endpoint's machine (port 0): `data_host` when given, else the
// host name ssh's configuration gives for the login ("-G"), else the endpoint's
// `host`, through the system resolver.
// Fails: resolve_addrs' failures ("cannot resolve <host>", "<host> has no address").
// Thread: any (the start runs it on a thread of its own).
Result<SockAddr> resolve_ssh_host(const SshEndpoint& endpoint);

// Reads one line (up to and with its newline, or to the end of the output; at most
// 64 KiB) from `out`, sends it or the read's failure ("stream did not contain valid
// UTF-8" for bytes that are not UTF-8) into `line`, and closes `out`.
// Fails: never (the failure goes into the channel). Thread: its own.
void read_reply_line(UniqueFd out, const Sender<Result<std::string>>& line);

// The start of an SSH endpoint with `request` (its `xfer` the session's settings).
// Fails, each after the ones before: "cannot open a local socket for the SSH password";
// "bad host '<login>'" (a login beginning with "-": no ssh is run); "cannot run <ssh>"
// over the system error; "ssh login to <login> failed"; the write of the secret line;
// "no answer from <login> over SSH in <n> s" (child killed); "the remote side did not
// start (ssh exit <code>). Is tarlume installed on <login>? Use --remote-path if it is
// not on the PATH"; "unexpected reply from the remote side: <line>" over the decoder's
// error; "remote side: <error>"; "tarlume <v> on <login> does not match tarlume 2.17.0
// here; install the same version on both sides" (child killed); "remote side gave no
// port"; "address lookup failed" or the resolver's failures. On every failure no ssh
// child of the start is left running.
// Thread: the session's.
Result<SshBoot> boot_over_ssh(const SshEndpoint& endpoint, const BootRequest& request,
                              const SshStartLimits& limits = {});

}  // namespace tarlume
