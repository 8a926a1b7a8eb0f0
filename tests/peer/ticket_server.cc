/*
 * Wires a session peer and an HTTPS API together under one ticket and secret. start() settles the
 * secret and the scratch folder, builds the API parts around one shared state, writes the
 * authority's certificate, then brings up HTTPS and after it the session. The ticket's fields come
 * from the session, with the host replaced by the HTTPS origin, so both sides must run before a
 * ticket can be given out. The destructor stops both sides before it removes a scratch folder that
 * start() made.
 */
#include "tests/peer/ticket_server.h"

#include <stdlib.h>

#include <ctime>
#include <exception>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include <httplib.h>

#include "base/base64url.h"
#include "base/json_write.h"
#include "base/path_text.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_content_api.h"
#include "tests/peer/ticket_files_api.h"
#include "tests/peer/ticket_outcome_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_range_api.h"
#include "tests/support/test_pki.h"

namespace tarlume::testpeer {
namespace {

namespace fs = std::filesystem;

// What the listing and the content area serve of `file_or_folder`: one file under the
// ticket's name, or each file of a folder under "<folder name>/<path inside>".
struct Served {
  std::vector<PeerListed> listed;
  std::vector<std::pair<std::string, fs::path>> files;
};

Result<Served> served_files(const fs::path& path, const std::string& name) {
  Served out;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    const uint64_t size = fs::file_size(path, ec);
    if (ec) return Error::os(ec.value()).context("cannot read the file " + path_text(path));
    out.listed.push_back(PeerListed{name, size, std::nullopt});
    // A lone file is registered under two names, the second being the one that the listing shows.
    out.files.emplace_back("", path);
    out.files.emplace_back(name, path);
    return out;
  }
  // A path such as "/a/b/" has an empty filename, so the parent's last part, "b", is taken
  // instead. The ticket's name plays no part for a folder.
  const std::string root = path_text(path.filename().empty() ? path.parent_path().filename() : path.filename());
  fs::recursive_directory_iterator it(path, ec);
  // A failure to open the folder or to step to the next entry ends the loop with `ec` set, which
  // the check after the loop turns into an error. Entries keep the order in which the file system
  // gives them.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string listed = root + "/" + path_text(fs::relative(it->path(), path, ec).generic_string());
    out.listed.push_back(PeerListed{listed, it->file_size(ec), std::nullopt});
    out.files.emplace_back(listed, it->path());
  }
  if (ec) return Error::os(ec.value()).context("cannot list the folder " + path_text(path));
  return out;
}

}  // namespace

// Declaration order matters here, since members are destroyed in reverse. The API objects are
// built on `state`, and `web` serves routes that point into them and uses the certificate and key
// held by `pki`, so those must outlive it. The options must already carry the final secret and
// scratch folder when this is constructed.
struct TicketServer::Impl {
  explicit Impl(const TicketServerOptions& o)
      : state(o.session.secret_text),
        files(state),
        content(state),
        ranges(state, o.scratch / ".range-assembled"),
        uploads(state, o.scratch),
        outcome(state) {}

  std::shared_ptr<const test::TestPki> pki;
  TicketPeerState state;
  TicketFilesApi files;
  TicketContentApi content;
  TicketRangeApi ranges;
  TicketUploadApi uploads;
  TicketOutcomeApi outcome;
  std::optional<ReceivePageApi> receive;
  std::unique_ptr<HttpsPeer> web;
  std::unique_ptr<SessionPeer> session;
  TicketFields fields;
  std::optional<fs::path> own_scratch;  // removed with the server
};

Result<std::unique_ptr<TicketServer>> TicketServer::start(TicketServerOptions o) {
  // The HTTPS API checks the ticket's `s` itself, so the secret is fixed before either
  // side starts.
  if (o.session.secret_text.empty()) o.session.secret_text = fresh_secret_text();
  // A scratch folder of its own goes again on every way out, unless the server keeps it.
  struct ScratchGuard {
    // Set only for a folder made by start(); emptied on success, so that this destructor then
    // removes nothing.
    std::optional<fs::path> path;
    ~ScratchGuard() {
      std::error_code ignored;
      if (path) fs::remove_all(*path, ignored);
    }
  } own_scratch;
  if (o.scratch.empty()) {
    // mkdtemp writes the real name over the X's, so the string must be writable, and it holds the
    // folder's path afterwards.
    std::string folder = path_text(fs::temp_directory_path() / "tarlume-test-peer-XXXXXX");
    if (::mkdtemp(folder.data()) == nullptr) return Error::last_os().context("cannot make a scratch folder");
    o.scratch = folder;
    own_scratch.path = o.scratch;
  }
  // Set whatever the caller chose, because the HTTPS side announces "data-probe" below.
  o.session.answer_probe = true;
  // Declared after the scratch guard and so destroyed before it: on a failed start the servers are
  // gone before their folder is removed.
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(o);
    impl->pki = o.pki ? o.pki : std::make_shared<const test::TestPki>(test::TestPki::make(std::time(nullptr)));
  } catch (const std::exception& e) {
    return Error::msg(std::string("cannot serve HTTPS: ") + e.what());
  }
  {
    std::ofstream ca(o.ca_file, std::ios::trunc);
    ca << impl->pki->root.pem();
    // The flush brings out write errors still hidden in the buffer; a file that could not be
    // opened fails here as well.
    if (!ca.flush()) return Error::msg("cannot write the authority to " + path_text(o.ca_file));
  }
  if (o.session.direction == "download") {
    TL_ASSIGN(Served served, served_files(o.session.file, o.session.name));
    impl->files.set_listing(std::move(served.listed));
    for (const auto& [listed, local] : served.files) impl->content.add_file(listed, local);
  }

  // Must exist before the routes callback runs, because that callback installs the page only if it
  // is present.
  if (o.receive_page) impl->receive.emplace(impl->state, "upload-" + fresh_secret_text().substr(0, 16));

  HttpsPeerOptions web;
  web.cert = impl->pki->leaf.x509.get();
  web.key = impl->pki->leaf.key.get();
  web.chain = {impl->pki->intermediate.x509.get()};
  // The Impl stays where it is when its unique_ptr is moved into the TicketServer, so the handlers
  // may keep this pointer for as long as `web` runs.
  Impl* raw = impl.get();
  web.routes = [raw](httplib::Server& server) {
    raw->files.install(server);
    raw->content.install(server);
    raw->ranges.install(server);
    raw->uploads.install(server);
    raw->outcome.install(server);
    if (raw->receive) raw->receive->install(server);
  };
  try {
    impl->web = std::make_unique<HttpsPeer>(web);
  } catch (const std::exception& e) {
    return Error::msg(std::string("cannot serve HTTPS: ") + e.what());
  }
  // The probe is answered, and HTTPS lanes may race beside the fast route. No
  // "route-handoff": an upload begun over HTTPS cannot go on over the fast route here.
  impl->web->set_capabilities({"ticket-https", "data-probe", "multi-route"});

  TL_ASSIGN(impl->session, SessionPeer::start(o.session));
  impl->fields = impl->session->fields();
  // The port is known only now that the HTTPS peer is up. The other fields stay the session's.
  impl->fields.h = "127.0.0.1:" + std::to_string(impl->web->port());
  if (impl->receive) {
    // The page's JSON goes into the reply as it is, so `receive_page` must hold a well-formed JSON
    // value.
    impl->receive->redeem().set({{200, "{\"uploadToken\":\"" + impl->receive->token() + "\",\"send\":" +
                                           *o.receive_page + "}"}});
    std::string granted;
    json::Writer w(granted);
    w.begin_object()
        .field("ticketId", "ticket-1")
        // The ticket's text as the server writes it, without the link's scheme.
        .field("ticket", ticket_text(impl->fields).substr(std::string_view("tarlume://ticket/").size()))
        .field("expiresAt", "2099-12-31T00:00:00Z")
        .end_object();
    (void)w.finish();
    impl->receive->ticket().set({{200, std::move(granted)}});
  }
  // From here on the server's destructor removes the folder, and the guard above has nothing left
  // to do.
  impl->own_scratch = std::exchange(own_scratch.path, std::nullopt);
  return std::unique_ptr<TicketServer>(new TicketServer(std::move(impl)));
}

TicketServer::TicketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TicketServer::~TicketServer() {
  // The session's lanes first, then the API they may still be racing beside.
  impl_->session.reset();
  impl_->web.reset();
  // Both sides have stopped by now, so no handler can still be writing here. A folder given by the
  // caller was not recorded and stays.
  if (impl_->own_scratch) {
    std::error_code ec;
    fs::remove_all(*impl_->own_scratch, ec);
  }
}

std::string TicketServer::ticket() const { return ticket_text(impl_->fields); }
SessionPeer& TicketServer::session() const { return *impl_->session; }
std::vector<PeerUpload> TicketServer::uploads() const { return impl_->uploads.uploads(); }
std::vector<std::string> TicketServer::stop_log() const { return impl_->files.stop_bodies(); }
std::vector<ScriptedRequest> TicketServer::outcomes() const { return impl_->outcome.outcome().seen(); }
HttpsPeer& TicketServer::web() const { return *impl_->web; }
ReceivePageApi* TicketServer::receive() const { return impl_->receive ? &*impl_->receive : nullptr; }

std::string TicketServer::receive_link(const std::string& code) const {
  std::string json;
  json::Writer w(json);
  // Unlike in the ticket, the host stands here without a port, which goes into its own field "w".
  // The field "s" says "page" and does not carry the ticket's secret.
  w.begin_object()
      .field("v", 3)
      .field("h", "127.0.0.1")
      .field("w", impl_->web->port())
      .field("q", code)
      .field("p", impl_->fields.p)
      .field("i", impl_->fields.i)
      .field("s", "page")
      .field("d", "receive")
      .end_object();
  (void)w.finish();
  return "tarlume://ticket/" + base64url_encode({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

}  // namespace tarlume::testpeer
