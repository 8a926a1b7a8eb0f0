/*
 * Plays a sync server over HTTPS for tests: real folders act as roots, and a numbered change feed,
 * per-path versions and device tokens live in memory. A request passes intake (log, gate, scripted
 * answer), then device_of (token check), then place (root and path check), and then its route's
 * own work. A ticket leads to an upload or download in the ticket areas, which come back through
 * upload_finished and download_file_of. Impl::mu guards the shared state and is not recursive, so
 * helpers that lock it must be called before a handler takes it. Tests change the same state
 * through SyncPeer's methods or the JSON control route.
 */
#include "tests/peer/sync_peer.h"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/json_fields.h"
#include "base/json_write.h"
#include "engine/treehash/file_hash.h"
#include "tests/peer/session_peer.h"

namespace tarlume::testpeer {
// The peer's own records, named so that its Impl may hold them.
namespace sync_peer_records {

namespace fs = std::filesystem;

// Current is the only state that device_of accepts; the others keep the token known, so that each
// can be refused with its own error code.
enum class TokenState : uint8_t { Current, Replaced, Revoked, Expired };

struct IssuedToken {
  std::string token;
  std::string device;
  TokenState state = TokenState::Current;
};

// One entry of the feed. Entries are appended in rising seq under the lock and are not removed,
// which lets changes scan from the front and stop at its limit.
struct Change {
  int64_t seq = 0;
  std::string root_id;
  std::string path;
  std::string event_kind;
  std::optional<std::string> actor;
  std::optional<int64_t> size;
};

struct Scripted {
  int status = 200;
  std::string body;
  std::string content_type;
};

// What one ticket was handed out for; found again by its secret.
struct Grant {
  std::string device;
  std::string root_id;
  std::string path;
  fs::path local;
  bool upload = false;
};

// One item found on disk for a listing, with its path relative to the root and not to the folder
// asked for.
struct Listed {
  std::string path;
  bool folder = false;
  uint64_t size = 0;
  int64_t mtime = 0;
};

}  // namespace sync_peer_records

namespace {

using namespace sync_peer_records;

// Sizes the arrays of scripts, gates and standing answers that route_index indexes without a
// bounds check. It must grow with SyncRoute.
constexpr size_t kRoutes = 5;
constexpr const char* kCreatedAt = "2026-01-01T00:00:00Z";

size_t route_index(SyncRoute r) { return static_cast<size_t>(r); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "+" and "%XX" as in form data: "a%2Fb+c" becomes "a/b c". A percent sign without two hex
// digits after it, as in "%4" at the end, is kept as it stands.
std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The query's pairs, decoded, by key (a key twice keeps the first).
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  const size_t q = target.find('?');
  if (q == std::string::npos) return out;
  // The views point into target, so only the decoded copies go into the map. For "?a=1&a=2&b" the
  // result is a = "1" and b = "": emplace ignores the second a, and a key without "=" gets an
  // empty value.
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    out.emplace(form_decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Turns a path into a cursor that needs no escaping in a query: "a/b" becomes "612f62". The cast
// to an unsigned byte matters because char may be signed, and shifting a negative value would
// index outside kHex.
std::string to_hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    out.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kHex[static_cast<uint8_t>(c) & 15]);
  }
  return out;
}

// Gives nothing for an odd length or a character that is no hex digit. list then starts again from
// the first entry instead of refusing the cursor.
std::optional<std::string> from_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// A path the peer's folders may take: relative, "/" between parts, no "." or "..", no
// backslash or NUL.
bool safe_path(std::string_view p) {
  // The empty path means the root itself. Routes that must not act on the root, op and ticket,
  // refuse it themselves after place has accepted it.
  if (p.empty()) return true;
  if (p.front() == '/' || p.back() == '/' || p.find('\\') != std::string_view::npos ||
      p.find('\0') != std::string_view::npos)
    return false;
  // Checks the parts one by one, so "a//b" and "a/../b" are refused while "..a" passes. In the
  // last part substr gets npos as its length and takes the rest.
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    const std::string_view part = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// True for the prefix itself and for what lies below it. The test for "/" after the prefix keeps
// "ab/c" out of "ab/c"'s neighbour "a", while "a/b" is within "a".
bool within(std::string_view path, std::string_view prefix) {
  return prefix.empty() || path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() &&
                                               path[prefix.size()] == '/');
}

std::string error_body(std::string_view code, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("error").begin_object().field("code", code).field("message", message).end_object().end_object();
  return body;
}

// A 204 with an empty body returns before set_content, so it carries no content type either.
void answer(httplib::Response& res, int status, const std::string& body, const std::string& type = "application/json") {
  res.status = status;
  if (body.empty() && status == 204) return;
  res.set_content(body, type);
}

}  // namespace

struct SyncPeer::Impl {
  mutable std::mutex mu;
  std::map<std::string, fs::path> roots;
  std::vector<IssuedToken> tokens;
  // A path that is absent here is at version 1; entries are not removed when the item is deleted.
  std::map<std::string, uint64_t> versions;  // root + "\n" + path
  std::vector<Change> feed;
  int64_t next_seq = 1;
  int64_t min_seq = 0;
  bool reset_required = false;
  std::optional<json::Value> usage;
  bool usage_every_page = false;
  std::array<std::deque<Scripted>, kRoutes> scripts;
  std::array<std::optional<Scripted>, kRoutes> always;
  std::set<SyncFault> faults;
  std::array<PeerGate, kRoutes> gates;
  std::vector<std::pair<SyncRoute, SyncPeerRequest>> log;
  std::vector<std::string> reports;
  uint64_t shifts = 0;
  SyncPeer* owner = nullptr;
  // Tickets: their grants by secret, and the ticket API's areas that they open.
  std::map<std::string, Grant> grants;
  // Holds false at first, so a ticket's answer says "fast": false; without a value the key is left
  // out.
  std::optional<bool> ticket_fast = false;
  std::optional<std::string> next_secret;
  uint64_t tickets_made = 0;
  fs::path scratch;
  // Must stay declared before uploads and content: both are built on a reference to it, and
  // members are constructed in declaration order and destroyed in reverse.
  TicketPeerState ticket_state{"sync-peer-unused-secret"};
  std::unique_ptr<TicketUploadApi> uploads;
  TicketContentApi content{ticket_state};

  bool fault(SyncFault f) const { return faults.count(f) != 0; }
  // The number of the newest change, or 0 while nothing has been recorded, since next_seq starts
  // at 1.
  int64_t head() const { return next_seq - 1; }

  std::string version_of(const std::string& root, const std::string& path) const {
    const auto it = versions.find(root + "\n" + path);
    return "v" + std::to_string(it == versions.end() ? 1 : it->second);
  }
  // Inserts 2 on the first change because an unlisted path already counts as "v1"; the second
  // change makes it "v3". The caller holds mu.
  void bump(const std::string& root, const std::string& path) {
    auto [it, fresh] = versions.emplace(root + "\n" + path, 2);
    if (!fresh) ++it->second;
  }
  // Takes the next number and appends in one step, so the caller must hold mu for the feed to stay
  // in order. An empty device is recorded as a change without an actor.
  int64_t record(const std::string& device, const std::string& root, const std::string& path, const std::string& kind,
                 std::optional<int64_t> size = std::nullopt) {
    Change c{next_seq++, root, path, kind, device.empty() ? std::nullopt : std::optional<std::string>(device), size};
    feed.push_back(std::move(c));
    return feed.back().seq;
  }

  // The index is the order of issue and stays the same for a token's life, because tokens change
  // state but are not removed. -2 means the peer never issued it. The caller holds mu.
  int index_of(std::string_view token) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].token == token) return static_cast<int>(i);
    }
    return -2;
  }

  // Logs the request; answers the route's script when one is queued. True: answered.
  bool intake(SyncRoute route, const httplib::Request& req, httplib::Response& res) {
    SyncPeerRequest r;
    r.method = req.method;
    r.target = req.target;
    r.user_agent = req.get_header_value("User-Agent");
    r.content_type = req.get_header_value("Content-Type");
    r.body = req.body;
    // Without the header token_index keeps its default; with one that is no bearer token or is
    // unknown it becomes -2, so a test can tell the two cases apart.
    if (req.has_header("Authorization")) {
      const std::string auth = req.get_header_value("Authorization");
      const std::lock_guard lock(mu);
      r.token_index = auth.starts_with("Bearer ") ? index_of(std::string_view(auth).substr(7)) : -2;
    }
    {
      const std::lock_guard lock(mu);
      log.emplace_back(route, std::move(r));
    }
    // Passed without the lock, so a request held up here does not stop other routes or the test's
    // own calls. The log entry is already written by then.
    if (!gates[route_index(route)].pass()) {
      res.status = 503;
      return true;
    }
    // Chosen after the gate, so scripts set in the meantime still count. A queued answer is used
    // up and goes before the standing one, which is copied and stays.
    std::optional<Scripted> s;
    {
      const std::lock_guard lock(mu);
      auto& q = scripts[route_index(route)];
      if (!q.empty()) {
        s = std::move(q.front());
        q.pop_front();
      } else {
        s = always[route_index(route)];
      }
    }
    if (!s) return false;
    answer(res, s->status, s->body, s->content_type);
    return true;
  }

  // The device of the request's token, or the 401 sent.
  std::optional<std::string> device_of(const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    const std::lock_guard lock(mu);
    const int i = auth.starts_with("Bearer ") ? index_of(std::string_view(auth).substr(7)) : -2;
    // Covers a missing header, another scheme and an unknown token alike.
    if (i < 0) {
      answer(res, 401, error_body("unauthorized", "This device is not paired with the server."));
      return std::nullopt;
    }
    switch (tokens[static_cast<size_t>(i)].state) {
      case TokenState::Current: return tokens[static_cast<size_t>(i)].device;
      case TokenState::Replaced:
        answer(res, 401, error_body("sync_token_replaced", "A newer token was issued for this device."));
        break;
      case TokenState::Revoked:
        answer(res, 401, error_body("sync_revoked", "This device's access was withdrawn."));
        break;
      case TokenState::Expired:
        answer(res, 401, error_body("sync_expired", "This device's access has expired."));
        break;
    }
    return std::nullopt;
  }

  // The folder of a root and a checked path; the 4xx sent when there is none.
  std::optional<fs::path> place(const std::string& root, const std::string& path, httplib::Response& res) {
    const std::lock_guard lock(mu);
    const auto it = roots.find(root);
    if (it == roots.end()) {
      answer(res, 404, error_body("not_found", "No such root."));
      return std::nullopt;
    }
    // Must come before the join below: std::filesystem drops the left side when the right side is
    // absolute, so a path such as "/abs" would replace the root's folder.
    if (!safe_path(path)) {
      answer(res, 400, error_body("bad_path", "The path is not one a root can hold."));
      return std::nullopt;
    }
    return path.empty() ? it->second : it->second / path;
  }

  void list(const httplib::Request& req, httplib::Response& res);
  void changes(const httplib::Request& req, httplib::Response& res);
  void op(const httplib::Request& req, httplib::Response& res);
  void report(const httplib::Request& req, httplib::Response& res);
  void ticket(const httplib::Request& req, httplib::Response& res);
  void upload_finished(const httplib::Request& req, const PeerUpload& up);
  std::optional<fs::path> download_file_of(const std::string& secret) const;
};

namespace {

// Streams `total` bytes of `fill` in pieces, never holding the body.
void stream_fill(httplib::Response& res, int status, uint64_t total, char fill) {
  res.status = status;
  // Shared with the provider because httplib calls it after this function has returned. One piece
  // of 1 MiB is sent again and again; the 300 MiB that list asks for take about 300 calls.
  auto piece = std::make_shared<std::string>(size_t{1} << 20, fill);
  res.set_content_provider(static_cast<size_t>(total), "application/json",
                           [piece](size_t offset, size_t length, httplib::DataSink& sink) {
                             (void)offset;
                             // length is what remains of the body, usually more than one piece, so
                             // the smaller of the two is written and httplib calls again for the
                             // rest.
                             return sink.write(piece->data(), std::min(length, piece->size()));
                           });
}

}  // namespace

void SyncPeer::Impl::list(const httplib::Request& req, httplib::Response& res) {
  if (intake(SyncRoute::List, req, res)) return;
  if (!device_of(req, res)) return;
  {
    const std::lock_guard lock(mu);
    if (fault(SyncFault::HugeBody) || fault(SyncFault::HugeRefusal)) {
      // When both faults are set the refusal wins. The plain huge body consists of spaces, which
      // are legal JSON whitespace without any value; the refusal is a 500 filled with "x".
      const bool refusal = fault(SyncFault::HugeRefusal);
      stream_fill(res, refusal ? 500 : 200, uint64_t{300} << 20, refusal ? 'x' : ' ');
      return;
    }
  }
  std::map<std::string, std::string> q = query_of(req.target);
  const std::string root = q["root_id"];
  const std::string path = q["path"];
  const std::optional<fs::path> base = place(root, path, res);
  if (!base) return;
  // base is the folder asked for, but entries carry paths from the root, so the root's own folder
  // is needed as well.
  fs::path root_folder;
  {
    const std::lock_guard lock(mu);
    root_folder = roots[root];
  }
  std::error_code ec;
  if (!fs::is_directory(*base, ec)) {
    answer(res, 404, error_body("not_found", "No such folder."));
    return;
  }
  std::vector<Listed> all;
  const auto take = [&](const fs::directory_entry& e) {
    Listed l;
    l.path = fs::relative(e.path(), root_folder, ec).generic_string();
    l.folder = e.is_directory(ec);
    l.size = l.folder ? 0 : e.file_size(ec);
    struct stat st {};
    // lstat takes a symbolic link's own time, not its target's. The time stays 0 when the call
    // fails.
    if (::lstat(e.path().c_str(), &st) == 0) l.mtime = st.st_mtim.tv_sec;
    all.push_back(std::move(l));
  };
  if (q["recursive"] == "true") {
    for (const auto& e : fs::recursive_directory_iterator(*base, ec)) take(e);
  } else {
    for (const auto& e : fs::directory_iterator(*base, ec)) take(e);
  }
  // Directory iteration has no fixed order, and both the paging and the binary search below need
  // one. The cursor is a path, not an index, so it still works when items come or go between
  // pages.
  std::sort(all.begin(), all.end(), [](const Listed& a, const Listed& b) { return a.path < b.path; });
  uint64_t limit = 1000;
  // A limit of 0 or one that is no number becomes 1. Every page over remaining entries thus holds
  // at least one, which the use of all[to - 1] for the cursor relies on.
  if (const auto l = q.find("limit"); l != q.end()) limit = std::max<uint64_t>(1, std::strtoull(l->second.c_str(), nullptr, 10));
  size_t from = 0;
  bool first_page = true;
  if (const auto a = q.find("after"); a != q.end()) {
    first_page = false;
    if (const std::optional<std::string> last = from_hex(a->second)) {
      // Resumes at the first path greater than the last one sent. With a, b, c and a limit of 2,
      // the first page ends with next "62" (b); sent back as after, it gives from = 2 and the page
      // holds c.
      from = static_cast<size_t>(std::upper_bound(all.begin(), all.end(), *last,
                                                  [](const std::string& v, const Listed& l) { return v < l.path; }) -
                                 all.begin());
    }
  }
  // The limit is cut to the number of entries before the addition, which could otherwise wrap:
  // from 2 with the largest 64-bit limit would give 1.
  const size_t to = std::min(all.size(), from + static_cast<size_t>(std::min<uint64_t>(limit, all.size())));
  std::string body;
  json::Writer w(body);
  // Held until the answer is sent, so that versions, headSeq, usage and faults of one page come
  // from one state. place locks mu itself and so had to run before this.
  const std::lock_guard lock(mu);
  w.begin_object();
  // headSeq is written again after the entries, which makes the key appear twice.
  if (fault(SyncFault::DuplicateKey)) w.field("headSeq", head());
  w.field("rootId", root).key("entries").begin_array();
  // Adds an entry for a path that exists on no disk. These come on top of the limit and on every
  // page while their fault is set.
  const auto odd = [&](std::string_view p) { w.begin_object().field("path", p).field("kind", "file").field("size", 1).end_object(); };
  if (fault(SyncFault::PathDotDot)) odd("../outside");
  if (fault(SyncFault::PathLeadingSlash)) odd("/abs");
  if (fault(SyncFault::PathBackslash)) odd("a\\b");
  // The length is given because a view made from the literal alone would end at the NUL.
  if (fault(SyncFault::PathNul)) odd(std::string_view("a\0b", 3));
  // Points at a sibling whose name starts with the root's own. For a root /r/docs it resolves to
  // /r/docs-other/x, which a plain text prefix check against /r/docs would accept.
  if (fault(SyncFault::PathOutside)) odd("../" + root_folder.filename().string() + "-other/x");
  for (size_t i = from; i < to; ++i) {
    const Listed& l = all[i];
    w.begin_object().field("path", l.path).field("kind", l.folder ? "folder" : "file").field("size", l.size);
    w.field("modifiedUnix", l.mtime).field("version", version_of(root, l.path));
    if (!l.folder) {
      // Read from disk at each request, but only for the files of this page, since the entries
      // were cut to size first.
      std::optional<std::string> hash = file_blake3_hex(root_folder / l.path, {});
      w.field("blake3", hash);
    }
    w.end_object();
  }
  w.end_array();
  // "repeat" is no hex text, so when the client sends it back from_hex gives nothing, the listing
  // starts at the first entry and the same cursor is handed out again.
  if (fault(SyncFault::RepeatedCursor)) {
    w.field("next", "repeat");
  } else if (to < all.size()) {
    w.field("next", to_hex(all[to - 1].path));
  }
  w.field("headSeq", head());
  // Usage goes out only if it was set, and by default only on a page asked for without after.
  if (usage && (first_page || usage_every_page)) w.field("usage", *usage);
  w.end_object();
  if (fault(SyncFault::NumberOutOfRange)) {
    // 11 is the length of the text searched for, so at stands just behind the bracket. The number
    // put in is 2^64, one more than a uint64_t holds. The comma is needed only when another entry
    // follows.
    const size_t at = body.find("\"entries\":[") + 11;
    body.insert(at, std::string(R"({"path":"big","kind":"file","size":18446744073709551616})") +
                        (body[at] == '{' ? "," : ""));
  }
  if (fault(SyncFault::TrailingText)) body += " x";
  if (fault(SyncFault::CutMidJson)) body.resize(body.size() / 2);
  if (fault(SyncFault::ListingShifts)) {
    // Written after the body was built, so this answer lacks the file and the next listing shows
    // it. No version or feed entry goes with it.
    std::ofstream(root_folder / ("shift-" + std::to_string(shifts++))) << "new";
  }
  answer(res, 200, body);
}

void SyncPeer::Impl::changes(const httplib::Request& req, httplib::Response& res) {
  if (intake(SyncRoute::Changes, req, res)) return;
  if (!device_of(req, res)) return;
  std::map<std::string, std::string> q = query_of(req.target);
  const std::string root = q["root_id"];
  const std::string path = q["path"];
  // Called for its checks alone. The path need not exist on disk, since the feed also tells of
  // deleted items.
  if (!place(root, path, res)) return;
  // A missing or unreadable since becomes 0, which asks for the feed from its start, as the first
  // seq is 1.
  const int64_t since = std::strtoll(q["since"].c_str(), nullptr, 10);
  uint64_t limit = 500;
  if (const auto l = q.find("limit"); l != q.end()) limit = std::min<uint64_t>(500, std::strtoull(l->second.c_str(), nullptr, 10));
  std::string body;
  json::Writer w(body);
  const std::lock_guard lock(mu);
  std::vector<const Change*> sent;
  for (const Change& c : feed) {
    // The scan goes from oldest to newest, so a full page holds the earliest changes after since,
    // and a client goes on from the last seq it got. Pointers into feed stay good because mu is
    // held to the end.
    if (sent.size() >= limit) break;
    if (c.seq > since && c.root_id == root && within(c.path, path)) sent.push_back(&c);
  }
  if (fault(SyncFault::RepeatedSeq) && !sent.empty()) sent.push_back(sent.back());
  w.begin_object();
  if (fault(SyncFault::DuplicateKey)) w.field("headSeq", head());
  w.key("changes").begin_array();
  for (const Change* c : sent) {
    w.begin_object().field("seq", c->seq).field("rootId", c->root_id).field("path", c->path);
    w.field("eventKind", c->event_kind).field("createdAt", kCreatedAt).field("actorDeviceId", c->actor);
    w.field("size", c->size).end_object();
  }
  w.end_array();
  // The fault reports a head older than what the client already has: with since = 5 it says 4.
  w.field("headSeq", fault(SyncFault::HeadBelowSince) ? since - 1 : head());
  // Both values are only reported. Setting them does not trim the feed or hold back any change
  // above.
  w.field("resetRequired", reset_required).field("minSeq", min_seq).end_object();
  if (fault(SyncFault::NumberOutOfRange)) {
    const size_t at = body.find("\"changes\":[") + 11;
    // The seq put in is 2^63, one more than an int64_t holds, and the comma depends on whether a
    // real change follows.
    body.insert(at, std::string(R"({"seq":9223372036854775808,"rootId":"r","path":"p","eventKind":"k","createdAt":"t"})") +
                        (body[at] == '{' ? "," : ""));
  }
  if (fault(SyncFault::TrailingText)) body += " x";
  if (fault(SyncFault::CutMidJson)) body.resize(body.size() / 2);
  answer(res, 200, body);
}

void SyncPeer::Impl::op(const httplib::Request& req, httplib::Response& res) {
  if (intake(SyncRoute::Op, req, res)) return;
  const std::optional<std::string> device = device_of(req, res);
  if (!device) return;
  std::string word, root, path;
  std::optional<std::string> to_path, if_match;
  std::optional<int64_t> unchanged_since;
  const Status read = json::read_record(req.body, [&](json::Fields& f) {
    f.required("op", word);
    f.required("rootId", root);
    f.required("path", path);
    f.optional("toPath", to_path);
    f.optional("ifMatchVersion", if_match);
    f.optional("ifUnchangedSince", unchanged_since);
  });
  if (!read.ok()) {
    answer(res, 400, error_body("bad_request", read.error().text()));
    return;
  }
  const std::optional<fs::path> at = place(root, path, res);
  if (!at) return;
  // An empty path passed place as the root's own folder; without this stop a delete would remove
  // the whole root.
  if (path.empty()) {
    answer(res, 400, error_body("bad_path", "The root itself cannot be changed."));
    return;
  }
  std::error_code ec;
  // Covers the checks and the change together, so no other request can alter the version or the
  // feed in between. It comes after place, which takes the same lock.
  const std::lock_guard lock(mu);
  if (word == "mkdir") {
    // A folder that is already there is no error: its version still rises and a "created" change
    // is recorded.
    fs::create_directories(*at, ec);
    bump(root, path);
    record(*device, root, path, "created");
  } else if (word == "delete") {
    // symlink_status does not follow links, so a link whose target is gone still counts as an item
    // and can be deleted.
    if (!fs::exists(fs::symlink_status(*at, ec))) {
      answer(res, 404, error_body("not_found", "No such item."));
      return;
    }
    // An item the peer has not changed yet is "v1", and after one write_file it is "v2"; a client
    // that still sends "v1" then gets 409 and nothing is removed.
    if (if_match && *if_match != version_of(root, path)) {
      answer(res, 409, error_body("version_mismatch", "The item changed on the server."));
      return;
    }
    // An item's version does not rise when something below it changes, so a folder is checked
    // through the feed: a later change to "a/b" stops the delete of "a". A change numbered exactly
    // unchanged_since does not count.
    if (unchanged_since) {
      for (const Change& c : feed) {
        if (c.seq > *unchanged_since && c.root_id == root && within(c.path, path)) {
          answer(res, 409, error_body("changed_since", "The folder changed on the server."));
          return;
        }
      }
    }
    fs::remove_all(*at, ec);
    // The version rises on deletion too, so an item made again at this path does not come back
    // with a version that a client saw before.
    bump(root, path);
    record(*device, root, path, "deleted");
  } else {
    answer(res, 400, error_body("bad_request", "Unknown operation."));
    return;
  }
  // The head is read under the same lock as the change, so it is the seq that was just recorded.
  answer(res, 200, "{\"headSeq\":" + std::to_string(head()) + "}");
}

void SyncPeer::Impl::report(const httplib::Request& req, httplib::Response& res) {
  if (intake(SyncRoute::Report, req, res)) return;
  if (!device_of(req, res)) return;
  {
    const std::lock_guard lock(mu);
    reports.push_back(req.body);
  }
  answer(res, 204, "");
}

// A secret nobody guesses: 16 random bytes in hex.
std::string fresh_secret() {
  std::array<uint8_t, 16> bytes{};
  std::ifstream random("/dev/urandom", std::ios::binary);
  random.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void SyncPeer::Impl::ticket(const httplib::Request& req, httplib::Response& res) {
  if (intake(SyncRoute::Ticket, req, res)) return;
  const std::optional<std::string> device = device_of(req, res);
  if (!device) return;
  std::string root, path, direction;
  std::optional<std::string> if_match;
  bool if_not_exists = false;
  std::optional<uint64_t> size_hint;
  const Status read = json::read_record(req.body, [&](json::Fields& f) {
    f.required("rootId", root);
    f.required("path", path);
    f.required("direction", direction);
    f.optional("ifMatchVersion", if_match);
    f.required("ifNotExists", if_not_exists);
    f.optional("sizeHint", size_hint);
  });
  if (!read.ok() || (direction != "upload" && direction != "download")) {
    answer(res, 400, error_body("bad_request", read.ok() ? "Unknown direction." : read.error().text()));
    return;
  }
  const std::optional<fs::path> at = place(root, path, res);
  if (!at) return;
  if (path.empty()) {
    answer(res, 400, error_body("bad_path", "The root itself is no file."));
    return;
  }
  std::error_code ec;
  // A link is not followed and a folder is no regular file, so both count as absent here.
  const bool exists = fs::is_regular_file(fs::symlink_status(*at, ec));
  const std::lock_guard lock(mu);
  if (direction == "download" && !exists) {
    answer(res, 404, error_body("not_found", "No such file."));
    return;
  }
  // Applies to both directions. A version that was asked for also fails when the file is missing,
  // while ifNotExists fails only when it is there.
  if ((if_not_exists && exists) || (if_match && (!exists || *if_match != version_of(root, path)))) {
    answer(res, 409, error_body("version_mismatch", "The file changed on the server."));
    return;
  }
  // A secret set by the test serves one ticket; the exchange clears it, and later tickets get
  // random ones again.
  const std::string secret = next_secret ? *std::exchange(next_secret, std::nullopt) : fresh_secret();
  // The secret is the key by which the upload and download callbacks find this grant. Grants are
  // not erased after use, and setting the same secret again overwrites the earlier one.
  grants[secret] = Grant{*device, root, path, *at, direction == "upload"};
  ticket_state.allow_secret(secret);
  TicketFields fields;
  fields.h = "127.0.0.1:" + owner->origin().substr(owner->origin().rfind(':') + 1);
  fields.p = 9;  // no session peer answers: the ticket's HTTPS side is the one used
  fields.i = {1};
  fields.s = secret;
  fields.d = direction;
  fields.n = path;
  // A file on disk gives its own size; the request's hint counts only when there is none, and
  // without a hint the value is 0.
  fields.b = exists ? static_cast<uint64_t>(fs::file_size(*at, ec)) : size_hint.value_or(0);
  std::string body;
  json::Writer w(body);
  w.begin_object().field("ticket", ticket_text(fields));
  if (ticket_fast) w.field("fast", *ticket_fast);
  w.field("id", "tk-" + std::to_string(++tickets_made)).end_object();
  answer(res, 200, body);
}

// Called by the upload area when an upload ends. It does nothing if the request's ticket is
// unknown or was made for a download. The grant is copied so that the slow file work below runs
// without the lock.
void SyncPeer::Impl::upload_finished(const httplib::Request& req, const PeerUpload& up) {
  Grant grant;
  {
    const std::lock_guard lock(mu);
    const auto it = grants.find(req.get_header_value("x-tarlume-ticket"));
    if (it == grants.end() || !it->second.upload) return;
    grant = it->second;
  }
  std::error_code ec;
  fs::create_directories(grant.local.parent_path(), ec);
  // Put together under another name in the same folder and then renamed, so the final name does
  // not show a half-written file. Staying in one folder keeps the rename within one file system.
  const fs::path fresh = grant.local.parent_path() / (".peer-" + up.id.substr(0, 8) + ".new");
  // When the parts cannot be assembled, the function ends before any version or feed entry is
  // made, so clients see no change.
  if (!uploads->assemble(up.id, fresh).ok()) return;
  fs::rename(fresh, grant.local, ec);
  const std::lock_guard lock(mu);
  bump(grant.root_id, grant.path);
  record(grant.device, grant.root_id, grant.path, "modified", static_cast<int64_t>(up.size));
}

// Called by the content area with the ticket's secret. A grant for an upload gives nothing, so its
// ticket cannot be used to read the file.
std::optional<fs::path> SyncPeer::Impl::download_file_of(const std::string& secret) const {
  const std::lock_guard lock(mu);
  const auto it = grants.find(secret);
  if (it == grants.end() || it->second.upload) return std::nullopt;
  return it->second.local;
}

SyncPeer::SyncPeer(SyncPeerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  {
    // mkdtemp writes the final name over the X characters, so it needs a writable string and not a
    // path.
    std::string dir = (fs::temp_directory_path() / "tl-sync-peer-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("cannot make the peer's scratch folder");
    impl_->scratch = dir;
  }
  impl_->uploads = std::make_unique<TicketUploadApi>(impl_->ticket_state, impl_->scratch);
  impl_->uploads->on_finished(
      [impl = impl_.get()](const httplib::Request& q, const PeerUpload& up) { impl->upload_finished(q, up); });
  impl_->content.set_file_for([impl = impl_.get()](const std::string& secret) { return impl->download_file_of(secret); });
  HttpsPeerOptions o = options.https;
  Impl* impl = impl_.get();
  // Moved into a name of its own so that the lambda can hold a copy: the routes run through
  // std::function, which needs a copyable target.
  auto more = std::move(options.routes);
  o.routes = [impl, more](httplib::Server& s) {
    s.Get("/api/v1/sync/list", [impl](const httplib::Request& q, httplib::Response& r) { impl->list(q, r); });
    s.Get("/api/v1/sync/changes", [impl](const httplib::Request& q, httplib::Response& r) { impl->changes(q, r); });
    s.Post("/api/v1/sync/op", [impl](const httplib::Request& q, httplib::Response& r) { impl->op(q, r); });
    s.Post("/api/v1/sync/report", [impl](const httplib::Request& q, httplib::Response& r) { impl->report(q, r); });
    s.Post("/api/v1/sync/ticket", [impl](const httplib::Request& q, httplib::Response& r) { impl->ticket(q, r); });
    impl->uploads->install(s);
    impl->content.install(s);
    // Each kept-alive connection holds a worker (after the areas' own pools): room for
    // the concurrency tests' threads and every part sender.
    s.new_task_queue = [] { return new httplib::ThreadPool(40); };
    s.Post("/test/sync/control", [impl](const httplib::Request& q, httplib::Response& r) {
      const auto [status, body] = impl->owner->control(q.body);
      answer(r, status, body);
    });
    // The caller's routes come last. httplib tries handlers in the order they were added, so the
    // peer's own win where two patterns match.
    if (more) more(s);
  };
  // Made last, when the scratch folder, the upload area and the callbacks that its handlers use
  // are in place.
  https_ = std::make_unique<HttpsPeer>(o);
}

// The order matters: the gates are stopped first, so that no handler is left held at one while the
// HTTPS peer goes down. That peer goes before the scratch folder and Impl, because its handlers
// use both through a raw pointer.
SyncPeer::~SyncPeer() {
  for (PeerGate& g : impl_->gates) g.stop();
  impl_->content.gate().stop();
  impl_->content.body_gate().stop();
  impl_->uploads->finish_gate().stop();
  https_.reset();
  std::error_code ec;
  fs::remove_all(impl_->scratch, ec);
}

void SyncPeer::set_ticket_fast(std::optional<bool> fast) {
  const std::lock_guard lock(impl_->mu);
  impl_->ticket_fast = fast;
}

void SyncPeer::set_next_ticket_secret(std::string secret) {
  const std::lock_guard lock(impl_->mu);
  impl_->next_secret = std::move(secret);
}

TicketPeerState& SyncPeer::ticket_state() { return impl_->ticket_state; }
TicketUploadApi& SyncPeer::ticket_uploads() { return *impl_->uploads; }
TicketContentApi& SyncPeer::ticket_content() { return impl_->content; }

// Makes the folder if needed. An id that is already known is pointed at the new folder, while its
// versions and feed entries stay.
void SyncPeer::add_root(const std::string& root_id, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::lock_guard lock(impl_->mu);
  impl_->roots[root_id] = folder;
}

std::string SyncPeer::add_device(const std::string& device_id) { return issue_token(device_id); }

// At most one token per device is current. Revoked and expired ones keep their state, and a device
// that was withdrawn gets a working token again. The count of tokens issued so far makes each text
// unique: the first for "d" on a fresh peer is "tok-d-0-secret".
std::string SyncPeer::issue_token(const std::string& device_id) {
  const std::lock_guard lock(impl_->mu);
  for (IssuedToken& t : impl_->tokens) {
    if (t.device == device_id && t.state == TokenState::Current) t.state = TokenState::Replaced;
  }
  const std::string token = "tok-" + device_id + "-" + std::to_string(impl_->tokens.size()) + "-secret";
  impl_->tokens.push_back({token, device_id, TokenState::Current});
  return token;
}

// Marks the replaced tokens as well, so an old token of the device now answers sync_revoked
// instead of sync_token_replaced.
void SyncPeer::revoke_device(const std::string& device_id) {
  const std::lock_guard lock(impl_->mu);
  for (IssuedToken& t : impl_->tokens) {
    if (t.device == device_id) t.state = TokenState::Revoked;
  }
}

void SyncPeer::expire_device(const std::string& device_id) {
  const std::lock_guard lock(impl_->mu);
  for (IssuedToken& t : impl_->tokens) {
    if (t.device == device_id) t.state = TokenState::Expired;
  }
}

int SyncPeer::token_index(const std::string& token) const {
  const std::lock_guard lock(impl_->mu);
  return impl_->index_of(token);
}

// Changes the disk, the version and the feed under one lock, as if the given device had done it,
// but without a token. An unknown root makes at() throw, and the path is not checked, which is why
// control tests both before it calls.
int64_t SyncPeer::write_file(const std::string& device_id, const std::string& root_id, const std::string& path,
                             const std::string& content) {
  const std::lock_guard lock(impl_->mu);
  const fs::path at = impl_->roots.at(root_id) / path;
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  std::ofstream(at, std::ios::binary | std::ios::trunc) << content;
  impl_->bump(root_id, path);
  return impl_->record(device_id, root_id, path, "modified", static_cast<int64_t>(content.size()));
}

// Records a deletion and raises the version even when nothing was at the path.
int64_t SyncPeer::remove_path(const std::string& device_id, const std::string& root_id, const std::string& path) {
  const std::lock_guard lock(impl_->mu);
  std::error_code ec;
  fs::remove_all(impl_->roots.at(root_id) / path, ec);
  impl_->bump(root_id, path);
  return impl_->record(device_id, root_id, path, "deleted");
}

// Touches neither the disk nor the versions, so a test can feed clients an event that no real item
// stands behind, or a kind the peer itself does not produce.
int64_t SyncPeer::add_change(const std::string& device_id, const std::string& root_id, const std::string& path,
                             const std::string& event_kind) {
  const std::lock_guard lock(impl_->mu);
  return impl_->record(device_id, root_id, path, event_kind);
}

int64_t SyncPeer::head_seq() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->head();
}

void SyncPeer::set_min_seq(int64_t seq) {
  const std::lock_guard lock(impl_->mu);
  impl_->min_seq = seq;
}

void SyncPeer::set_reset_required(bool on) {
  const std::lock_guard lock(impl_->mu);
  impl_->reset_required = on;
}

void SyncPeer::set_usage(std::string usage_json, bool every_page) {
  const std::lock_guard lock(impl_->mu);
  // The old value goes first, so text that is not valid JSON leaves usage unset and the key out of
  // the listing.
  impl_->usage.reset();
  if (Result<json::Value> v = json::parse(usage_json); v.ok()) impl_->usage = std::move(v).value();
  impl_->usage_every_page = every_page;
}

void SyncPeer::script(SyncRoute route, int status, std::string body, std::string content_type) {
  const std::lock_guard lock(impl_->mu);
  impl_->scripts[route_index(route)].push_back({status, std::move(body), std::move(content_type)});
}

void SyncPeer::script_always(SyncRoute route, int status, std::string body) {
  const std::lock_guard lock(impl_->mu);
  impl_->always[route_index(route)] = Scripted{status, std::move(body), "application/json"};
}

void SyncPeer::clear_scripts() {
  const std::lock_guard lock(impl_->mu);
  for (auto& q : impl_->scripts) q.clear();
  for (auto& a : impl_->always) a.reset();
}

// A fault stays on until it is switched off. Only list and changes look at faults, each at those
// it knows.
void SyncPeer::set_fault(SyncFault fault, bool on) {
  const std::lock_guard lock(impl_->mu);
  if (on) {
    impl_->faults.insert(fault);
  } else {
    impl_->faults.erase(fault);
  }
}

PeerGate& SyncPeer::gate(SyncRoute route) { return impl_->gates[route_index(route)]; }

std::vector<SyncPeerRequest> SyncPeer::requests() const {
  const std::lock_guard lock(impl_->mu);
  std::vector<SyncPeerRequest> out;
  for (const auto& [route, r] : impl_->log) out.push_back(r);
  return out;
}

std::vector<SyncPeerRequest> SyncPeer::requests_of(SyncRoute route) const {
  const std::lock_guard lock(impl_->mu);
  std::vector<SyncPeerRequest> out;
  for (const auto& [r_route, r] : impl_->log) {
    if (r_route == route) out.push_back(r);
  }
  return out;
}

std::vector<std::string> SyncPeer::reports() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->reports;
}

}  // namespace tarlume::testpeer

namespace tarlume::testpeer {
namespace {

constexpr std::pair<std::string_view, SyncFault> kFaultNames[] = {
    {"cut-mid-json", SyncFault::CutMidJson},       {"head-below-since", SyncFault::HeadBelowSince},
    {"repeated-seq", SyncFault::RepeatedSeq},      {"listing-shifts", SyncFault::ListingShifts},
    {"repeated-cursor", SyncFault::RepeatedCursor}, {"duplicate-key", SyncFault::DuplicateKey},
    {"trailing-text", SyncFault::TrailingText},    {"number-out-of-range", SyncFault::NumberOutOfRange},
    {"path-dot-dot", SyncFault::PathDotDot},       {"path-leading-slash", SyncFault::PathLeadingSlash},
    {"path-backslash", SyncFault::PathBackslash},  {"path-nul", SyncFault::PathNul},
    {"path-outside", SyncFault::PathOutside},      {"huge-body", SyncFault::HugeBody},
    {"huge-refusal", SyncFault::HugeRefusal},
};

constexpr std::pair<std::string_view, SyncRoute> kRouteNames[] = {
    {"list", SyncRoute::List}, {"changes", SyncRoute::Changes}, {"op", SyncRoute::Op}, {"report", SyncRoute::Report},
    {"ticket", SyncRoute::Ticket}};

// A missing key and a value that is no string both read as empty, so control can treat them alike
// as not given.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->as_string() != nullptr ? *m->as_string() : std::string();
}

}  // namespace

std::pair<int, std::string> SyncPeer::control(std::string_view json_text) {
  Result<json::Value> parsed = json::parse(json_text);
  if (!parsed.ok() || parsed->as_object() == nullptr) return {400, error_body("bad_control", "not a JSON object")};
  const json::Value& v = *parsed;
  const std::string action = text_of(v, "action");
  const std::string device = text_of(v, "device");
  const std::string root = text_of(v, "root");
  const std::string path = text_of(v, "path");
  const json::Value* on_v = v.find("on");
  // Only an explicit false switches something off; a missing key or a value that is no boolean
  // means on.
  const bool on = on_v == nullptr || on_v->as_bool().value_or(true);
  if ((action == "write" || action == "remove") && (device.empty() || path.empty())) {
    return {400, error_body("bad_control", "write and remove need a device and a path")};
  }
  {
    // Released again before the calls below, because write_file, remove_path and the setters each
    // take mu themselves and would otherwise deadlock.
    const std::lock_guard lock(impl_->mu);
    if ((action == "write" || action == "remove") && impl_->roots.count(root) == 0) {
      return {400, error_body("bad_control", "no such root")};
    }
  }
  if ((action == "write" || action == "remove") && !safe_path(path)) {
    return {400, error_body("bad_control", "not a path a root can hold")};
  }
  if (action == "write") {
    return {200, "{\"seq\":" + std::to_string(write_file(device, root, path, text_of(v, "content"))) + "}"};
  }
  if (action == "remove") return {200, "{\"seq\":" + std::to_string(remove_path(device, root, path)) + "}"};
  if (action == "device" && !device.empty()) {
    std::string body;
    // For a device that already exists this issues a further token and so replaces the one its
    // client holds.
    json::Writer(body).begin_object().field("token", add_device(device)).end_object();
    return {200, body};
  }
  if (action == "revoke" && !device.empty()) {
    revoke_device(device);
    return {200, "{}"};
  }
  if (action == "expire" && !device.empty()) {
    expire_device(device);
    return {200, "{}"};
  }
  if (action == "reset") {
    set_reset_required(on);
    return {200, "{}"};
  }
  if (action == "script") {
    const json::Value* status = v.find("status");
    const std::string route = text_of(v, "route");
    for (const auto& [name, r] : kRouteNames) {
      // A status that is missing, no number or outside 100 to 999 ends in the same 400 as an
      // unknown route.
      if (name == route && status != nullptr && status->as_u64() && *status->as_u64() >= 100 && *status->as_u64() <= 999) {
        script(r, static_cast<int>(*status->as_u64()), text_of(v, "body"));
        return {200, "{}"};
      }
    }
    return {400, error_body("bad_control", "script needs a route and a status")};
  }
  if (action == "fault") {
    const std::string fault = text_of(v, "fault");
    for (const auto& [name, f] : kFaultNames) {
      if (name == fault) {
        set_fault(f, on);
        return {200, "{}"};
      }
    }
    return {400, error_body("bad_control", "no such fault")};
  }
  return {400, error_body("bad_control", "no such action")};
}

}  // namespace tarlume::testpeer
