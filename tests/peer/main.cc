// tarlume-test-peer: the loopback test peer as a program, for trying a client by hand
// or from scripts. Prints "listening <address>" once it is ready (and, receiving,
// "received <path> kept|dropped[: <failure>]" as each receive ends; sending with the
// engine, "sent closed|not closed[: <failure>]" once) and runs until it is
// interrupted, or until its standard input closes when that is a pipe.
//
// With --session it stands in for a server that prepared one transfer: UDP and TCP
// under the secret of the ticket text --secret (one it draws without it), and after the
// listening line a second line "ticket tarlume://ticket/..." that a client takes as it
// is. --version 2 makes it
// a set-of-files ticket (a folder --file goes as one tree, over UDP or TCP);
// --peer-error TEXT reports that failure instead of moving anything; --mute-udp
// --mute-tcp stays silent.
//
// With --session and --https CA_FILE it is the whole server of that ticket: beside UDP
// and TCP it answers the fast-route probe on its UDP port and serves the HTTPS ticket
// API over TLS on 127.0.0.1 (version, listing, content, done, manifest, ranges beside
// the fast route, uploads), with a certificate of an authority made at start, whose
// certificate it writes to CA_FILE for the client's SSL_CERT_FILE. The ticket's host is
// then the HTTPS origin, so "https", "auto" (which goes over UDP with HTTPS lanes
// beside it) and the fast routes all run against it; an HTTPS upload that finished is
// told as "uploaded <path> <blake3>".
//
// As a listener (without --session) it names its own lanes; --grant pull,put grants a
// copy from it and a save-under name, --refuse TEXT refuses with that text, and
// --engine-send-wanted sends the path a client's hello asks for (--receive saves under
// the hello's name when it gives one).
//
// As the counterpart a session starts over SSH, the first argument is a subcommand:
//   tarlume-test-peer serve <hex of the start request>
//     reads the 64-hex-digit secret line on standard input, prepares UDP lanes and a TCP
//     port on loopback under that secret, prints one boot reply line
//     {"version":"2.17.0","port":P,"tcp_port":T,"conn_ids":[...]} and serves until the
//     transfer ends (exit 0, or 1 when it failed) or standard input closes. Op "send"
//     sends the request's path (extra paths are not sent); op "recv" receives into
//     $TARLUME_PEER_FOLDER, else into the request's path, else into ".". "sink" and
//     "port" are read and not used.
//   tarlume-test-peer relay <port>
//     joins standard input and output to 127.0.0.1:<port> both ways.
//   tarlume-test-peer sync --folder DIR [--root ID] [--device ID] [--https CA_FILE]
//     the sync server's API over a real folder (sync_side.h): prints "origin <origin>"
//     and "token <token>" and serves until interrupted or standard input closes.
// The command line is fixed by the client, so serve takes its switches from the
// environment: TARLUME_PEER_SERVE=error (a reply with only version and error),
// other-version (a reply naming 2.16.9, serving as usual), no-port (no "port"), silent
// (no line; waits for standard input to close), exit-at-once (exit 127, no line),
// not-json (a line that is no JSON), padded (the reply between blanks). ssh carries no
// environment by default: a test passes the switches through a small shell script given
// as the remote path, which exports them and execs this program with "$@", e.g.
//   #!/bin/sh
//   TARLUME_PEER_SERVE=no-port TARLUME_PEER_FOLDER=/tmp/in exec /path/to/tarlume-test-peer "$@"
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/hex.h"
#include "tests/peer/remote_side.h"
#include "tests/peer/session_peer.h"
#include "tests/peer/sync_side.h"
#include "tests/peer/ticket_server.h"
#include "tests/peer/udp_peer.h"

namespace {

using tarlume::testpeer::AnswerFault;
using tarlume::testpeer::CloseWhen;
using tarlume::testpeer::DoneFault;
using tarlume::testpeer::HashWhen;
using tarlume::testpeer::ReceiveScript;
using tarlume::testpeer::SendScript;
using tarlume::testpeer::SessionPeerOptions;
using tarlume::testpeer::UdpPeerOptions;

constexpr std::string_view kUsage =
    "usage: tarlume-test-peer --secret <64 hex digits> [--listen 127.0.0.1:0] [--lanes N]\n"
    "         [--never-answer] [--drop-above BYTES] [--silent-after-handshake]\n"
    "         [--answer undecodable|too-many-ids|other-conn-id] [--features WORD,...]\n"
    "         [--send FILE [--block BYTES] [--rate BYTES_PER_S] [--no-size]\n"
    "          [--hash with-offer|all-acked|after-done|never]\n"
    "          [--close after-done|before-done|never]]\n"
    "         [--receive DIR [--sink-rate BYTES_PER_S] [--no-verify] [--no-resume]\n"
    "          [--done not-committed|wrong-size|wrong-hash|no-hash] [--ignore-close]\n"
    "          [--until BLOCK] [--checking N] [--silent-after-accept] [--reject TEXT]]\n"
    "         [--engine-send FILE [--engine-rate BYTES_PER_S]] [--engine-send-wanted]\n"
    "         [--grant pull|put|pull,put] [--refuse TEXT]\n"
    "       tarlume-test-peer --session download|upload [--secret TEXT] (--file FILE | --folder DIR)\n"
    "         [--ids N] [--name NAME] [--rate BYTES_PER_S] [--mute-udp] [--mute-tcp]\n"
    "         [--unanswered-lane K] [--silent-after BYTES] [--close-ok yes|no] [--never-confirm]\n"
    "         [--version 1|2] [--peer-error TEXT] [--https CA_FILE]\n"
    "       tarlume-test-peer serve HEX    (the secret line on standard input)\n"
    "       tarlume-test-peer relay PORT\n";

int usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

std::optional<uint64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = std::min(text.find(','), text.size());
    if (comma > 0) out.emplace_back(text.substr(0, comma));
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return out;
}

std::optional<HashWhen> hash_when(std::string_view text) {
  if (text == "with-offer") return HashWhen::WithOffer;
  if (text == "all-acked") return HashWhen::AllAcked;
  if (text == "after-done") return HashWhen::AfterDone;
  if (text == "never") return HashWhen::Never;
  return std::nullopt;
}

std::optional<CloseWhen> close_when(std::string_view text) {
  if (text == "after-done") return CloseWhen::AfterDone;
  if (text == "before-done") return CloseWhen::BeforeDone;
  if (text == "never") return CloseWhen::Never;
  return std::nullopt;
}

// The options that shape a send script; false for one that is not such an option or
// has a bad value.
// A flag's value, stepping over it.
const char* argv_value(const char* value, int& i) {
  ++i;
  return value;
}

bool parse_send(SendScript& script, std::string_view arg, const char* value, int& i) {
  if (arg == "--no-size") {
    script.send_size = false;
    return true;
  }
  if (value == nullptr) return false;
  ++i;
  if (arg == "--send") {
    script.path = value;
  } else if (arg == "--block" || arg == "--rate") {
    const std::optional<uint64_t> n = number(value);
    if (!n || *n == 0) return false;
    if (arg == "--block") {
      if (*n > UINT32_MAX) return false;
      script.block = static_cast<uint32_t>(*n);
    } else {
      script.rate = static_cast<double>(*n);
    }
  } else if (arg == "--hash") {
    const std::optional<HashWhen> when = hash_when(value);
    if (!when) return false;
    script.hash_when = *when;
  } else if (arg == "--close") {
    const std::optional<CloseWhen> when = close_when(value);
    if (!when) return false;
    script.close_when = *when;
  } else {
    return false;
  }
  return true;
}

std::optional<DoneFault> done_fault(std::string_view text) {
  if (text == "not-committed") return DoneFault::NotCommitted;
  if (text == "wrong-size") return DoneFault::WrongSize;
  if (text == "wrong-hash") return DoneFault::WrongHash;
  if (text == "no-hash") return DoneFault::NoHash;
  return std::nullopt;
}

bool receive_flag(std::string_view arg) {
  return arg == "--receive" || arg == "--sink-rate" || arg == "--no-verify" || arg == "--no-resume" ||
         arg == "--done" || arg == "--ignore-close" || arg == "--until" || arg == "--checking" ||
         arg == "--silent-after-accept" || arg == "--reject";
}

// The options that shape a receive; false for a bad value.
bool parse_receive(ReceiveScript& script, std::string_view arg, const char* value, int& i) {
  if (arg == "--no-verify") {
    script.verify = false;
  } else if (arg == "--no-resume") {
    script.resume = false;
  } else if (arg == "--ignore-close") {
    script.ignore_close = true;
  } else if (arg == "--silent-after-accept") {
    script.silent_after_accept = true;
  } else if (value == nullptr) {
    return false;
  } else if (arg == "--receive") {
    script.folder = argv_value(value, i);
  } else if (arg == "--reject") {
    script.reject_text = argv_value(value, i);
  } else if (arg == "--done") {
    const std::optional<DoneFault> fault = done_fault(argv_value(value, i));
    if (!fault) return false;
    script.done_fault = *fault;
  } else {
    const std::optional<uint64_t> n = number(argv_value(value, i));
    if (!n) return false;
    if (arg == "--sink-rate") script.sink_rate = *n;
    if (arg == "--until") script.until = *n;
    if (arg == "--checking") script.checking = *n;
  }
  return true;
}

std::optional<UdpPeerOptions> parse(int argc, char** argv) {
  UdpPeerOptions o;
  SendScript script;
  bool sends = false;
  ReceiveScript receive;
  bool receives = false;
  std::optional<tarlume::testpeer::EngineSend> engine;
  bool have_secret = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--never-answer") {
      o.never_answer = true;
    } else if (arg == "--silent-after-handshake") {
      o.silent_after_handshake = true;
    } else if (arg == "--engine-send-wanted") {
      if (!engine) engine.emplace();
      engine->wanted = true;
    } else if (arg == "--grant" && value != nullptr) {
      for (const std::string& word : words(argv[++i])) {
        if (word == "pull") {
          o.grant.pull = true;
        } else if (word == "put") {
          o.grant.put = true;
        } else {
          return std::nullopt;
        }
      }
    } else if (arg == "--refuse" && value != nullptr) {
      o.grant.error = argv[++i];
    } else if (arg == "--send" || arg == "--block" || arg == "--rate" || arg == "--no-size" ||
               arg == "--hash" || arg == "--close") {
      if (!parse_send(script, arg, value, i)) return std::nullopt;
      sends = true;
    } else if (receive_flag(arg)) {
      if (!parse_receive(receive, arg, value, i)) return std::nullopt;
      receives = true;
    } else if (value == nullptr) {
      return std::nullopt;
    } else if (arg == "--engine-send") {
      if (!engine) engine.emplace();
      engine->path = argv[++i];
    } else if (arg == "--engine-rate") {
      const std::optional<uint64_t> n = number(argv[++i]);
      if (!n || *n == 0) return std::nullopt;
      if (!engine) engine.emplace();
      engine->rate = static_cast<double>(*n);
    } else if (arg == "--secret") {
      const std::optional<std::vector<uint8_t>> bytes = tarlume::hex_decode(argv[++i]);
      if (!bytes || bytes->size() != o.secret.size()) return std::nullopt;
      std::memcpy(o.secret.data(), bytes->data(), o.secret.size());
      have_secret = true;
    } else if (arg == "--listen") {
      o.listen = argv[++i];
    } else if (arg == "--lanes" || arg == "--drop-above") {
      const std::optional<uint64_t> n = number(argv[++i]);
      if (!n) return std::nullopt;
      (arg == "--lanes" ? o.lanes : o.drop_above) = *n;
    } else if (arg == "--features") {
      o.features = words(argv[++i]);
    } else if (arg == "--answer") {
      const std::string_view fault = argv[++i];
      if (fault == "undecodable") {
        o.answer_fault = AnswerFault::Undecodable;
      } else if (fault == "too-many-ids") {
        o.answer_fault = AnswerFault::TooManyIds;
      } else if (fault == "other-conn-id") {
        o.answer_fault = AnswerFault::OtherConnId;
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  if (!have_secret || (sends && script.path.empty())) return std::nullopt;
  if (receives && (sends || receive.folder.empty())) return std::nullopt;
  if (sends) o.send = std::move(script);
  if (receives) o.receive = std::move(receive);
  if (engine && engine->path.empty() && !engine->wanted) return std::nullopt;
  o.engine_send = std::move(engine);
  return o;
}

// The options of --session (and the authority's file of --https, empty without it);
// none for a bad or missing one.
std::optional<SessionPeerOptions> parse_session(int argc, char** argv, std::string& ca_file) {
  SessionPeerOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--mute-udp") {
      o.mute_udp = true;
    } else if (arg == "--mute-tcp") {
      o.mute_tcp = true;
    } else if (arg == "--never-confirm") {
      o.never_confirm = true;
    } else if (value == nullptr) {
      return std::nullopt;
    } else if (arg == "--session") {
      o.direction = argv_value(value, i);
    } else if (arg == "--secret") {
      o.secret_text = argv_value(value, i);
    } else if (arg == "--file") {
      o.file = argv_value(value, i);
    } else if (arg == "--folder") {
      o.folder = argv_value(value, i);
    } else if (arg == "--name") {
      o.name = argv_value(value, i);
    } else if (arg == "--peer-error") {
      o.peer_error = argv_value(value, i);
    } else if (arg == "--https") {
      ca_file = argv_value(value, i);
    } else if (arg == "--close-ok") {
      const std::string_view v = argv_value(value, i);
      if (v != "yes" && v != "no") return std::nullopt;
      o.close_ok = v == "yes";
    } else {
      const std::optional<uint64_t> n = number(argv_value(value, i));
      if (!n) return std::nullopt;
      if (arg == "--ids") {
        o.lane_ids = *n;
      } else if (arg == "--rate" && *n > 0) {
        o.rate = static_cast<double>(*n);
      } else if (arg == "--unanswered-lane") {
        o.unanswered_lane = *n;
      } else if (arg == "--silent-after") {
        o.silent_after_bytes = *n;
      } else if (arg == "--version" && (*n == 1 || *n == 2)) {
        o.version = static_cast<uint8_t>(*n);
      } else {
        return std::nullopt;
      }
    }
  }
  // Without --secret the peer draws one, as a server does.
  if (o.direction == "download" ? o.file.empty() : o.folder.empty()) {
    return std::nullopt;
  }
  return o;
}

bool session_mode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--session") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "serve") return tarlume::testpeer::peer_serve(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "relay") return tarlume::testpeer::peer_relay(argv[2]);
  if (argc >= 2 && std::string_view(argv[1]) == "sync") return tarlume::testpeer::peer_sync(argc - 2, argv + 2);
  std::optional<UdpPeerOptions> options;
  std::optional<SessionPeerOptions> session;
  std::string ca_file;
  if (session_mode(argc, argv)) {
    session = parse_session(argc, argv, ca_file);
    if (!session || (!ca_file.empty() && (session->mute_udp || session->mute_tcp))) return usage();
  } else {
    options = parse(argc, argv);
    if (!options) return usage();
  }

  // A reader that took the listening line and left must not end the peer at its next line.
  ::signal(SIGPIPE, SIG_IGN);

  // Blocked before the peer's thread starts, so that only the signalfd sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return 1;
  const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signals < 0) return 1;

  std::unique_ptr<tarlume::testpeer::TicketServer> server;
  std::unique_ptr<tarlume::testpeer::SessionPeer> session_peer;
  std::unique_ptr<tarlume::testpeer::UdpPeer> udp_peer;
  tarlume::Status started;
  if (session && !ca_file.empty()) {
    tarlume::testpeer::TicketServerOptions o;
    o.session = std::move(*session);
    o.ca_file = ca_file;
    tarlume::Result<std::unique_ptr<tarlume::testpeer::TicketServer>> p =
        tarlume::testpeer::TicketServer::start(std::move(o));
    if (p.ok()) {
      server = std::move(p).value();
    } else {
      started = std::move(p).error();
    }
  } else if (session) {
    tarlume::Result<std::unique_ptr<tarlume::testpeer::SessionPeer>> p =
        tarlume::testpeer::SessionPeer::start(std::move(*session));
    if (p.ok()) {
      session_peer = std::move(p).value();
    } else {
      started = std::move(p).error();
    }
  } else {
    tarlume::Result<std::unique_ptr<tarlume::testpeer::UdpPeer>> p =
        tarlume::testpeer::UdpPeer::start(std::move(*options));
    if (p.ok()) {
      udp_peer = std::move(p).value();
    } else {
      started = std::move(p).error();
    }
  }
  if (!started.ok()) {
    std::fprintf(stderr, "tarlume-test-peer: %s\n", started.error().text().c_str());
    return 1;
  }
  tarlume::testpeer::UdpPeer* const peer =
      server ? &server->session().udp() : session_peer ? &session_peer->udp() : udp_peer.get();
  std::printf("listening %s\n", peer->address().text().c_str());
  if (server) std::printf("ticket %s\n", server->ticket().c_str());
  if (session_peer) std::printf("ticket %s\n", session_peer->ticket().c_str());
  std::fflush(stdout);

  struct stat in {};
  const bool watch_stdin =
      ::fstat(STDIN_FILENO, &in) == 0 && (S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode));
  pollfd waits[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  // A receiving peer tells how each receive ended, one line each, for scripts to wait on.
  size_t told = 0;
  bool told_send = false;
  std::vector<std::string> told_uploads;
  for (;;) {
    for (const tarlume::testpeer::PeerUpload& up : server ? server->uploads() : std::vector<tarlume::testpeer::PeerUpload>{}) {
      if (!up.finished || std::find(told_uploads.begin(), told_uploads.end(), up.id) != told_uploads.end()) continue;
      std::printf("uploaded %s %s\n", up.path.c_str(), up.blake3.c_str());
      std::fflush(stdout);
      told_uploads.push_back(up.id);
    }
    if (const tarlume::testpeer::EngineSendEnd end = peer->engine_send_end_when(0); end.ended && !told_send) {
      const bool closed = end.outcome && end.outcome->closed;
      std::printf("sent %s%s\n", closed ? "closed" : "not closed",
                  end.status.empty() ? "" : (": " + end.status).c_str());
      std::fflush(stdout);
      told_send = true;
    }
    const std::vector<tarlume::testpeer::ReceiveOutcome> outcomes = peer->receive_outcomes();
    for (; told < outcomes.size() && outcomes[told].ended; ++told) {
      const tarlume::testpeer::ReceiveOutcome& o = outcomes[told];
      std::printf("received %s %s%s\n", o.path.c_str(), o.committed ? "kept" : "dropped",
                  o.status.empty() ? "" : (": " + o.status).c_str());
      std::fflush(stdout);
    }
    if (::poll(waits, watch_stdin ? 2 : 1, 100) <= 0) continue;
    if (waits[0].revents != 0) break;
    if (watch_stdin && waits[1].revents != 0) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  ::close(signals);
  return 0;
}
