// The server side of a real window's transfer, in the test process: the whole loopback
// server of one download ticket (tests/peer/ticket_server.h: the session peer sending
// a random file of the asked size, the HTTPS API with the version, the stop notices and
// their log, the outcome notices), its authority trusted by the program through the
// home folder's trusted-certificates.pem, where the set-up reads it (or written where
// the test adds it itself).
//
//   ScratchDir home;
//   auto peers = WindowPeers::start(home, {.size = 64 * MiB});    // before the program
//   ASSERT_TRUE(peers.ok()) << peers.error().text();
//   auto w = DrivenWindow::start(display.name(), home, real_setup_env());
//   ... type (*peers)->link() into the paste box ...
//   (*peers)->server().stop_log();                                 // {"reason":"paused"}
//   test::b3sum_file((*peers)->served());
//
// Or the server of a receive page: its link (receive_link) redeemed for the page, Send's
// upload of a set of files taken by the session peer (receives()), finish and status
// scripted through server().receive().
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tests/peer/ticket_server.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/test_pki.h"

namespace tarlume::test {

// The program's configuration folder in `home` (XDG_CONFIG_HOME is home/.config).
inline std::filesystem::path window_config_dir(const ScratchDir& home) {
  return home.path() / ".config" / "com.tarlume.desktop";
}

// The environment of a program that runs its own set-up, as a user's start does, in
// the test's home (the test build otherwise registers a state of its own).
inline std::vector<std::pair<std::string, std::string>> real_setup_env() { return {{"TARLUME_TEST_SETUP_APP", "1"}}; }

struct WindowPeersOptions {
  uint64_t size = 64 * MiB;       // of the served file, random bytes
  std::string name = "file.bin";  // the ticket's n
  double rate = 1.25e9;           // bytes per second of each session's send
  uint64_t lane_ids = 8;          // lanes prepared, so that a lane more can open
  // The authority of the HTTPS side, shared by servers; none: the server's own.
  std::shared_ptr<const TestPki> pki = nullptr;
  // Where the authority's PEM goes; empty: the home's trusted-certificates.pem, which
  // the program then trusts from its start.
  std::filesystem::path ca_file = {};
  // In place of the download: a receive page with this SendInfo JSON object, whose Send
  // is an upload of a set of files into the folder `name` at the server.
  std::optional<std::string> receive_page{};
};

class WindowPeers {
 public:
  // Writes the served file (for a download), starts the server and writes its authority
  // to the options' ca_file, else to trusted-certificates.pem in `home`'s configuration
  // folder (made when missing).
  // Fails: "cannot write the served file <path>"; the failures of TicketServer::start.
  // Thread: the test's.
  static Result<std::unique_ptr<WindowPeers>> start(const ScratchDir& home, WindowPeersOptions options = {}) {
    std::unique_ptr<WindowPeers> p(new WindowPeers());
    std::error_code ec;
    testpeer::TicketServerOptions o;
    if (options.receive_page) {
      const std::filesystem::path received = p->dir_.path() / "received";
      std::filesystem::create_directories(received, ec);
      o.session.direction = "upload";
      o.session.version = 2;
      o.session.folder = received.string();
      o.receive_page = std::move(options.receive_page);
    } else {
      p->served_ = p->dir_.path() / "served.bin";
      if (!write_random_file(p->served_, options.size, options.size + 55)) {
        return Error::msg("cannot write the served file " + p->served_.string());
      }
      o.session.file = p->served_.string();
    }
    std::filesystem::create_directories(window_config_dir(home), ec);
    o.session.name = options.name;
    o.session.rate = options.rate;
    o.session.lane_ids = options.lane_ids;
    o.ca_file = options.ca_file.empty() ? window_config_dir(home) / "trusted-certificates.pem" : options.ca_file;
    o.pki = std::move(options.pki);
    o.scratch = p->dir_.path() / "scratch";
    std::filesystem::create_directories(o.scratch, ec);
    TL_ASSIGN(p->server_, testpeer::TicketServer::start(std::move(o)));
    return p;
  }

  // The tarlume:// link of the ticket, as a server's page hands it out.
  std::string link() const { return server_->ticket(); }
  // The receive page's link, with the code `code`.
  std::string receive_link(const std::string& code) const { return server_->receive_link(code); }
  // The file the peer sends; empty for a receive page.
  const std::filesystem::path& served() const { return served_; }
  testpeer::TicketServer& server() const { return *server_; }
  // How each session's send ended, in order (the newest may still run).
  std::vector<testpeer::EngineSendEnd> sends() const { return server_->session().udp().engine_send_ends(); }
  // What a quit during the download leaves, checked: the job paused in `home`'s
  // transfers.json with the note of the closing and none running, and the server told
  // once, that it paused (the quit and then the exit both stop the jobs). Answers "" when
  // all holds, else what does not. Thread: the test's, once the program has ended.
  std::string quit_left_paused(const ScratchDir& home) const {
    const std::string saved = read_text(window_config_dir(home) / "transfers.json").value_or("");
    if (saved.find("\"paused\"") == std::string::npos || saved.find("\"running\"") != std::string::npos ||
        saved.find("Tarlume Desktop was closed while this was copying.") == std::string::npos) {
      return "transfers.json: " + saved;
    }
    const std::vector<std::string> stops = server_->stop_log();
    if (stops.size() != 1 || stops[0].find(R"("reason":"paused")") == std::string::npos) {
      std::string all = "stop notices:";
      for (const std::string& s : stops) all += " " + s;
      return all;
    }
    return "";
  }
  // How each session's receive ended, in order (the newest may still run).
  std::vector<testpeer::ReceiveOutcome> receives() const { return server_->session().udp().receive_outcomes(); }

 private:
  WindowPeers() = default;
  ScratchDir dir_;  // the served file or the received send, the HTTPS side's scratch; dropped last
  std::filesystem::path served_;
  std::unique_ptr<testpeer::TicketServer> server_;
};

}  // namespace tarlume::test
