/*
 * Runs the test program as one of two remote commands. peer_serve turns an environment switch, a
 * hexadecimal request and a secret read from standard input into one SessionPeer, prints a
 * one-line JSON reply, then watches for the transfer's end or the end of standard input.
 * peer_relay copies bytes between the standard streams and a loopback TCP port, with a second
 * thread for the upstream half. Standard output carries the reply or the relayed bytes, so plain
 * diagnostics go to standard error.
 */
#include "tests/peer/remote_side.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/net/tcp_connect.h"
#include "proto/hex.h"
#include "tests/peer/boot_request_read.h"
#include "tests/peer/session_peer.h"

namespace tarlume::testpeer {
namespace {

enum class Serve : uint8_t { Normal, Error, OtherVersion, NoPort, Silent, ExitAtOnce, NotJson, Padded };

// An unset or empty variable means Normal. An unknown word gives none, so that peer_serve stops
// with exit code 2 and a misspelt switch does not pass for a normal run.
std::optional<Serve> serve_switch() {
  const char* v = std::getenv("TARLUME_PEER_SERVE");
  const std::string_view s = v == nullptr ? "" : v;
  if (s.empty()) return Serve::Normal;
  if (s == "error") return Serve::Error;
  if (s == "other-version") return Serve::OtherVersion;
  if (s == "no-port") return Serve::NoPort;
  if (s == "silent") return Serve::Silent;
  if (s == "exit-at-once") return Serve::ExitAtOnce;
  if (s == "not-json") return Serve::NotJson;
  if (s == "padded") return Serve::Padded;
  return std::nullopt;
}

// How long the serve loop waits on one thing before it looks at the others.
constexpr int kEndSliceMs = 50;

// A write may take just part of the bytes, so the view shrinks by what was taken until it is
// empty. An interrupted call is repeated; a result of 0 counts as a failure, which keeps the loop
// from spinning.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void say_line(std::string_view line) { (void)write_all(STDOUT_FILENO, std::string(line) + "\n"); }

void say_error(std::string_view text) {
  std::string out;
  json::Writer(out).begin_object().field("version", kPeerVersion).field("error", text).end_object();
  say_line(out);
}

// One byte at a time: what follows the line on standard input is not the peer's to take.
std::optional<std::string> read_secret_line() {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    // The length is tested before the push, so at most 257 characters are held and one more gives
    // no line. An end of input before the newline gives none too, dropping the partial text.
    if (line.size() > 256) return std::nullopt;
    line.push_back(c);
  }
}

// True once standard input has ended (or failed); reads and drops what comes before.
bool stdin_ended(int timeout_ms) {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  // A timeout and a failed poll both count as not ended, so the caller simply asks again.
  if (::poll(&in, 1, timeout_ms) <= 0) return false;
  char buf[512];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
}

// The transfer's end on whichever transport the client chose: its failure text, empty
// on success; none while it runs.
std::optional<std::string> session_end(const SessionPeer& peer) {
  const std::vector<ReceiveOutcome> received = peer.udp().receive_outcomes();
  if (!received.empty() && received.back().ended) {
    const ReceiveOutcome& got = received.back();
    // The failure text wins when there is one. With no text, a committed file gives the empty
    // string, meaning success, and an uncommitted one gets the fixed message.
    return !got.status.empty() || got.committed ? got.status : "the file was not kept";
  }
  if (const EngineSendEnd sent = peer.udp().engine_send_end_when(0); sent.ended) return sent.status;
  if (peer.tcp() != nullptr) {
    // A limit of zero makes this a look, not a wait. Index 0 is the first stream session the peer
    // assembled.
    if (const std::optional<StreamPeerEnd> end = peer.tcp()->wait_end(0, std::chrono::milliseconds(0))) {
      return end->status;
    }
  }
  return std::nullopt;
}

SessionPeerOptions session_options(const BootRequest& request, const std::array<uint8_t, kSecretLen>& secret) {
  SessionPeerOptions o;
  o.secret = secret;
  // The mode names the peer's own role while the direction is seen from the client, so "send" here
  // becomes a "download".
  o.direction = request.mode == "send" ? "download" : "upload";
  if (request.mode == "send") {
    o.file = request.path.value_or("");
  } else {
    const char* folder = std::getenv("TARLUME_PEER_FOLDER");
    o.folder = folder != nullptr && *folder != '\0' ? folder : request.path.value_or(".");
  }
  const uint64_t lanes = request.xfer.lanes;
  // Zero lanes means no choice and gives 4; a request for 40 is cut to 16, the most that
  // SessionPeer::start is documented to take.
  o.lane_ids = lanes == 0 ? 4 : std::min<uint64_t>(lanes, 16);
  // A rate that is infinite, not a number, zero or negative is ignored and the default stays. A
  // usable one can lower the default but not raise it.
  if (std::isfinite(request.xfer.max_rate) && request.xfer.max_rate > 0) {
    o.rate = std::min(o.rate, request.xfer.max_rate);
  }
  return o;
}

}  // namespace

int peer_serve(std::string_view hex) {
  const std::optional<Serve> how = serve_switch();
  if (!how) {
    std::fputs("tarlume-test-peer: TARLUME_PEER_SERVE is one of error, other-version, no-port, silent, "
               "exit-at-once, not-json, padded\n",
               stderr);
    return 2;
  }
  // As a shell does for a program it cannot find.
  if (*how == Serve::ExitAtOnce) return 127;
  // The line is consumed before the switches below are looked at, but its absence is reported only
  // after the boot request has been decoded.
  const std::optional<std::string> line = read_secret_line();
  if (*how == Serve::Silent) {
    while (!stdin_ended(-1)) {
    }
    return 0;
  }
  if (*how == Serve::NotJson) {
    say_line("welcome to the test peer");
    return 1;
  }
  if (*how == Serve::Error) {
    say_error("the test peer was told to refuse");
    return 1;
  }
  const Result<BootRequest> request = boot_request_from_hex(hex);
  if (!request.ok()) {
    say_error("bad boot request: " + request.error().text());
    return 1;
  }
  const std::optional<std::vector<uint8_t>> secret_bytes = line ? hex_decode(*line) : std::nullopt;
  // Both the decoded bytes and the text are measured: 32 bytes from exactly 64 characters. The
  // line can be dereferenced here because secret_bytes is present only if a line was read.
  if (!secret_bytes || secret_bytes->size() != kSecretLen || line->size() != 2 * kSecretLen) {
    say_error("the secret line is not 64 hexadecimal digits");
    return 1;
  }
  std::array<uint8_t, kSecretLen> secret{};
  std::copy(secret_bytes->begin(), secret_bytes->end(), secret.begin());
  if (request->mode == "send" && !request->path) {
    say_error("the test peer sends only a named path");
    return 1;
  }
  // The peers are started before the reply is printed, because the reply names the ports they were
  // given.
  Result<std::unique_ptr<SessionPeer>> started = SessionPeer::start(session_options(*request, secret));
  if (!started.ok()) {
    say_error(started.error().text());
    return 1;
  }
  const SessionPeer& peer = **started;

  std::string reply;
  json::Writer w(reply);
  w.begin_object().field("version", *how == Serve::OtherVersion ? kPeerOtherVersion : kPeerVersion);
  if (*how != Serve::NoPort) w.field("port", peer.fields().p);
  if (peer.fields().t) w.field("tcp_port", *peer.fields().t);
  w.field("conn_ids", peer.fields().i).end_object();
  say_line(*how == Serve::Padded ? " \t " + reply + "  " : reply);

  for (;;) {
    // The transfer's end is looked at before standard input, so a finished transfer decides the
    // exit code even if the client has closed its side by then.
    if (const std::optional<std::string> end = session_end(peer)) {
      if (end->empty()) return 0;
      std::fprintf(stderr, "tarlume-test-peer: %s\n", end->c_str());
      return 1;
    }
    // Streams: wait on their end itself, so the client's wait for this exit takes no
    // poll's worth after its last byte. Lanes are still looked at between slices.
    if (peer.tcp() != nullptr) {
      (void)peer.tcp()->wait_end(0, std::chrono::milliseconds(kEndSliceMs));
      if (stdin_ended(0)) return 0;
    } else if (stdin_ended(kEndSliceMs)) {
      return 0;
    }
  }
}

int peer_relay(std::string_view port_text) {
  const std::optional<SockAddr> server = SockAddr::parse("127.0.0.1:" + std::string(port_text));
  // The digit test covers the whole text, so a port followed by other characters is refused
  // whatever the address parser made of it.
  if (!server || port_text.empty() || port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    std::fputs("tarlume-test-peer: relay needs a port\n", stderr);
    return 1;
  }
  Result<UniqueFd> connected = tcp_connect(*server, "");
  if (!connected.ok()) {
    std::fprintf(stderr, "tarlume-test-peer: %s\n", connected.error().text().c_str());
    return 1;
  }
  const UniqueFd sock = std::move(connected).value();
  // Both flags are shared by the two copying threads: stop tells the upstream thread to leave, and
  // failed collects an error from either direction for the exit code.
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  // Standard input to the server, polled so that the thread sees the end of the other
  // direction and can be joined.
  Result<Thread<void>> upstream = spawn_thread("tl-relay-in", [&] {
    std::vector<char> buf(64 * 1024);
    while (!stop.load()) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      // The short timeout lets the thread notice stop even when standard input stays open and
      // quiet, which a blocking read would prevent.
      if (::poll(&in, 1, 50) <= 0) continue;
      const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // Closing just the sending half tells the server that the input is over while its remaining
      // output can still reach the main loop.
      if (n <= 0) {
        (void)::shutdown(sock.get(), SHUT_WR);
        return;
      }
      // When the server no longer takes bytes, both halves are shut so that the main thread's
      // blocked read ends as well.
      if (!write_all(sock.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) {
        failed.store(true);
        (void)::shutdown(sock.get(), SHUT_RDWR);
        return;
      }
    }
  });
  if (!upstream.ok()) return 1;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(sock.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed.store(true);
    if (n <= 0) break;
    if (!write_all(STDOUT_FILENO, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      failed.store(true);
      break;
    }
  }
  // The upstream thread uses the socket and both flags by reference, so it has to be joined before
  // these locals go out of scope.
  stop.store(true);
  (void)upstream->join();
  return failed.load() ? 1 : 0;
}

}  // namespace tarlume::testpeer
