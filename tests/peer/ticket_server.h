// A whole server for one ticket, as a person runs jobs against by hand: the session
// peer (Tarlume UDP with the fast-route probe on its port, Tarlume TCP) and the HTTPS
// ticket API over TLS, all under the one secret of the one ticket it prints.
//
//   ticket {h: 127.0.0.1:<https>, p: <udp>, t: <tcp>} ──> SessionPeer  (UDP lanes, probe, TCP)
//                                                    └──> HttpsPeer    (version, files,
//                                                         stop, content, done, manifest,
//                                                         range, uploads, outcome) with a
//                                                         certificate of an authority
//                                                         made at start
//                                                         (and a receive page, redeem
//                                                         to status, when asked for)
//
// The authority's certificate is written to a file, for the client's SSL_CERT_FILE.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/receive_page_api.h"
#include "tests/peer/scripted_replies.h"
#include "tests/peer/session_peer.h"
#include "tests/peer/ticket_upload_api.h"
#include "tests/support/test_pki.h"

namespace tarlume::testpeer {

struct TicketServerOptions {
  SessionPeerOptions session;  // its direction, file or folder, name, secret and rate
  std::filesystem::path ca_file;  // where the authority's certificate goes (PEM)
  // The authority the HTTPS side's certificate is of (its leaf and intermediate), which
  // several servers may share; none: one made at start.
  std::shared_ptr<const test::TestPki> pki;
  // The HTTPS upload's parts and ranges; empty: a folder of its own, removed at the end.
  std::filesystem::path scratch;
  // A receive page on the HTTPS side, described by this SendInfo JSON object: its
  // redeem answers it with an upload token of its own, its ticket call this server's
  // ticket (so the session, an upload, takes the send). None: no receive page.
  std::optional<std::string> receive_page;
};

class TicketServer {
 public:
  // Makes the authority and the server's certificate (127.0.0.1, localhost) unless
  // given them, writes the authority to `ca_file`, starts the HTTPS API and the session peer with the probe
  // answered on its UDP port.
  // Fails: "cannot write the authority to <path>"; "cannot serve HTTPS: <why>"; the
  // failures of SessionPeer::start; "cannot list the folder <path>" for a folder whose
  // files cannot be read. Thread: any.
  static Result<std::unique_ptr<TicketServer>> start(TicketServerOptions options);
  ~TicketServer();
  TicketServer(const TicketServer&) = delete;
  TicketServer& operator=(const TicketServer&) = delete;

  // The ticket: the session peer's with the HTTPS origin's host and port as `h`.
  std::string ticket() const;
  SessionPeer& session() const;
  // Uploads over HTTPS so far, finished or not. Thread: any.
  std::vector<PeerUpload> uploads() const;
  // The bodies of the stop notices ({"reason":"paused"}, ...), in order. Thread: any.
  std::vector<std::string> stop_log() const;
  // The outcome notices as they came, each answered 200 with {}. Thread: any.
  std::vector<ScriptedRequest> outcomes() const;
  // The HTTPS API itself: its request log and version switches.
  HttpsPeer& web() const;
  // The receive page's routes, to script its finish and status or read what it was
  // asked; null without receive_page. Thread: any.
  ReceivePageApi* receive() const;
  // The link a portal hands out for the receive page: a hand-off envelope naming this
  // HTTPS origin and `code` (1 to 128 of A-Z, a-z, 0-9, "-", "_"). Thread: any.
  std::string receive_link(const std::string& code) const;

  struct Impl;

 private:
  explicit TicketServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarlume::testpeer
