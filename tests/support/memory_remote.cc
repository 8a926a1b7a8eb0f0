/*
 * Plays a sync server out of maps in memory. Edits by a test and uploads and operations by the
 * pass meet in store() and record(), which change the items and append to one feed numbered by
 * next_seq_; listings and change pages read from these two. Each remote call goes through
 * take_failure() before it touches the items, so it can be made to fail without a trace in them.
 * The private helpers expect mu_ to be held, and as it is not recursive, methods that lock it must
 * not call each other.
 */
#include "tests/support/memory_remote.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/treehash/blake3_subtree.h"
#include "proto/hex.h"

namespace tarlume::test {
namespace {

// Compares whole path parts: "a" covers "a" and "a/b" but not "ab". An empty prefix covers the
// whole root.
bool within(std::string_view path, std::string_view prefix) {
  return prefix.empty() || path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

std::string blake3_hex(const std::string& content) {
  const Blake3Hash h = blake3_hash({reinterpret_cast<const uint8_t*>(content.data()), content.size()});
  return hex_encode(h);
}

}  // namespace

// A page size of 0 becomes 1, since list_tree_page() takes its cursor from the last entry of a
// full page and needs one there.
MemoryRemote::MemoryRemote(std::string device_id, size_t page_entries)
    : device_id_(std::move(device_id)), page_entries_(page_entries == 0 ? 1 : page_entries) {}

std::optional<Error> MemoryRemote::take_failure(RemoteCall call) const {
  ++calls_[call];
  auto& q = failures_[call];
  if (q.empty()) return std::nullopt;
  Failure f = std::move(q.front());
  q.pop_front();
  return sync_error(f.kind, std::move(f.text));
}

// The first change gets seq 1, and next_seq_ stays one past the newest, so next_seq_ - 1 is the
// head, or 0 before the first change. An empty device leaves the change without an actor.
int64_t MemoryRemote::record(const std::string& device, const std::string& root, const std::string& path,
                             const std::string& kind, std::optional<std::string> checksum) const {
  ServerChange c;
  c.seq = next_seq_++;
  c.root_id = root;
  c.path = path;
  c.event_kind = kind;
  c.created_at = "2026-01-01T00:00:00Z";
  c.checksum = std::move(checksum);
  if (!device.empty()) c.actor_device_id = device;
  feed_.push_back(std::move(c));
  return feed_.back().seq;
}

// For "a/b/c.txt" this makes "a" and "a/b". A parent already there keeps its version, and none of
// them gets a change of its own in the feed.
void MemoryRemote::make_parents(std::map<std::string, Item>& root, const std::string& path) const {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    Item& parent = root[path.substr(0, slash)];
    parent.folder = true;
  }
}

// The version passed in counts only for a new path; over an item at version 3 the result is 4. A
// delete erases the item, so a path made again afterwards starts over.
void MemoryRemote::store(const std::string& device, const std::string& root_id, const std::string& path,
                         Item item) const {
  auto& root = roots_[root_id];
  make_parents(root, path);
  auto it = root.find(path);
  if (it != root.end()) item.version = it->second.version + 1;
  const bool folder = item.folder;
  // Has to be computed before the item is moved into the map below.
  const std::optional<std::string> sum = folder ? std::nullopt : std::optional<std::string>(blake3_hex(item.content));
  root[path] = std::move(item);
  record(device, root_id, path, folder ? "created" : "modified", sum);
}

int64_t MemoryRemote::put_file(const std::string& device_id, const std::string& root_id, const std::string& path,
                               const std::string& content, int64_t mtime_unix) {
  const std::lock_guard lock(mu_);
  store(device_id, root_id, path, Item{false, content, 1, mtime_unix});
  return next_seq_ - 1;
}

int64_t MemoryRemote::put_folder(const std::string& device_id, const std::string& root_id, const std::string& path) {
  const std::lock_guard lock(mu_);
  store(device_id, root_id, path, Item{true, {}, 1, 0});
  return next_seq_ - 1;
}

// Takes the item and all below it, but records a single change for path itself, even when nothing
// was there.
int64_t MemoryRemote::remove(const std::string& device_id, const std::string& root_id, const std::string& path) {
  const std::lock_guard lock(mu_);
  auto& root = roots_[root_id];
  for (auto it = root.begin(); it != root.end();) {
    it = within(it->first, path) ? root.erase(it) : std::next(it);
  }
  return record(device_id, root_id, path, "deleted");
}

std::optional<std::string> MemoryRemote::content(const std::string& root_id, const std::string& path) const {
  const std::lock_guard lock(mu_);
  const auto& root = roots_[root_id];
  const auto it = root.find(path);
  if (it == root.end() || it->second.folder) return std::nullopt;
  return it->second.content;
}

std::optional<std::string> MemoryRemote::version(const std::string& root_id, const std::string& path) const {
  const std::lock_guard lock(mu_);
  const auto& root = roots_[root_id];
  const auto it = root.find(path);
  if (it == root.end()) return std::nullopt;
  return "v" + std::to_string(it->second.version);
}

std::vector<std::string> MemoryRemote::tree(const std::string& root_id) const {
  const std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The map sorts by the bare path and the slash is added after, so a folder "a" beside "a.txt"
  // gives "a/", "a.txt", "a/b", as "." sorts before "/".
  for (const auto& [path, item] : roots_[root_id]) out.push_back(item.folder ? path + "/" : path);
  return out;
}

void MemoryRemote::set_usage(std::optional<ServerUsage> usage) {
  const std::lock_guard lock(mu_);
  usage_ = usage;
}

void MemoryRemote::set_reset_required(bool on) {
  const std::lock_guard lock(mu_);
  reset_required_ = on;
}

void MemoryRemote::fail_next(RemoteCall call, SyncErrorKind kind, std::string text) {
  const std::lock_guard lock(mu_);
  failures_[call].push_back({kind, std::move(text)});
}

size_t MemoryRemote::calls(RemoteCall call) const {
  const std::lock_guard lock(mu_);
  const auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<SyncReport> MemoryRemote::reports() const {
  const std::lock_guard lock(mu_);
  return reports_;
}

int64_t MemoryRemote::head_seq() const {
  const std::lock_guard lock(mu_);
  return next_seq_ - 1;
}

Result<ServerListPage> MemoryRemote::list_tree_page(std::string_view root_id, std::string_view path,
                                                    const std::optional<std::string>& after) const {
  const std::lock_guard lock(mu_);
  if (std::optional<Error> e = take_failure(RemoteCall::ListTreePage)) return std::move(*e);
  const auto r = roots_.find(std::string(root_id));
  if (r == roots_.end()) return sync_error(SyncErrorKind::NotFound, {});
  ServerListPage page;
  page.root_id = std::string(root_id);
  page.head_seq = next_seq_ - 1;
  page.usage = usage_;
  // The cursor is the last path already returned, and upper_bound starts strictly behind it, so
  // nothing repeats and the cursor works even if that item has been deleted since.
  auto it = after ? r->second.upper_bound(*after) : r->second.begin();
  for (; it != r->second.end(); ++it) {
    if (it->first == path || !within(it->first, path)) continue;
    // The page ends only when one more entry turns up, so a last page that is exactly full has no
    // cursor. With a page size of 2 and items a, b, c, the first page is a, b with next b, and the
    // second is c without next.
    if (page.entries.size() == page_entries_) {
      page.next = page.entries.back().path;
      break;
    }
    const Item& item = it->second;
    ServerFileEntry e;
    e.path = it->first;
    e.kind = item.folder ? "folder" : "file";
    e.size = item.content.size();
    e.modified_unix = item.mtime_unix;
    e.version = "v" + std::to_string(item.version);
    if (!item.folder) e.blake3 = blake3_hex(item.content);
    page.entries.push_back(std::move(e));
  }
  return page;
}

Result<ChangesPage> MemoryRemote::get_changes(std::string_view root_id, std::string_view path, int64_t since) const {
  const std::lock_guard lock(mu_);
  if (std::optional<Error> e = take_failure(RemoteCall::GetChanges)) return std::move(*e);
  ChangesPage page;
  page.head_seq = next_seq_ - 1;
  page.reset_required = reset_required_;
  page.min_seq = feed_.empty() ? 0 : feed_.front().seq;
  // One feed serves all roots, so the seqs seen for one root can have gaps. A page holds the
  // oldest 500 matches, and head_seq can then be ahead of its last change.
  for (const ServerChange& c : feed_) {
    if (page.changes.size() == 500) break;
    if (c.seq > since && c.root_id == root_id && within(c.path, path)) page.changes.push_back(c);
  }
  return page;
}

Result<std::optional<std::string>> MemoryRemote::upload_file(std::string_view root_id, std::string_view path,
                                                             const UploadCondition& condition,
                                                             const std::filesystem::path& local,
                                                             const SyncTransfer& transfer) const {
  // Read before the lock is taken, so that disk access holds up no other call. A file that cannot
  // be opened is not counted as a call and uses up no queued failure.
  std::ifstream in(local, std::ios::binary);
  if (!in) return sync_error(SyncErrorKind::Other, "cannot read " + local.string());
  std::ostringstream data;
  data << in.rdbuf();
  const std::lock_guard lock(mu_);
  if (std::optional<Error> e = take_failure(RemoteCall::UploadFile)) return std::move(*e);
  // A stop is answered with an empty value, not an error, and leaves the items unchanged.
  if (transfer.stop && transfer.stop->load()) return std::optional<std::string>();
  auto& root = roots_[std::string(root_id)];
  const auto it = root.find(std::string(path));
  if (condition.if_not_exists && it != root.end()) return sync_error(SyncErrorKind::Conflict, "the file exists");
  if (condition.if_match_version &&
      (it == root.end() || "v" + std::to_string(it->second.version) != *condition.if_match_version)) {
    return sync_error(SyncErrorKind::Conflict, "the file changed on the server");
  }
  Item item{false, data.str(), 1, 0};
  std::string sum = blake3_hex(item.content);
  // Runs with mu_ held, so the callback must not call into this object.
  if (transfer.count_progress) (*transfer.count_progress)(item.content.size());
  store(device_id_, std::string(root_id), std::string(path), std::move(item));
  return std::optional<std::string>(std::move(sum));
}

// The listing entry is not used: the content delivered is the one held now. It is copied under the
// lock and written to disk after, so that file access blocks no other call.
Result<bool> MemoryRemote::download_file(std::string_view root_id, std::string_view path, const ServerFileEntry&,
                                         const std::filesystem::path& destination,
                                         const SyncTransfer& transfer) const {
  std::string data;
  {
    const std::lock_guard lock(mu_);
    if (std::optional<Error> e = take_failure(RemoteCall::DownloadFile)) return std::move(*e);
    if (transfer.stop && transfer.stop->load()) return false;
    const auto& root = roots_[std::string(root_id)];
    const auto it = root.find(std::string(path));
    if (it == root.end() || it->second.folder) return sync_error(SyncErrorKind::NotFound, {});
    data = it->second.content;
  }
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  out << data;
  // Flushing first brings out write errors that could otherwise still sit in the stream's buffer.
  if (!out.flush()) return sync_error(SyncErrorKind::Other, "cannot write " + destination.string());
  if (transfer.count_progress) (*transfer.count_progress)(data.size());
  return true;
}

Result<int64_t> MemoryRemote::post_op(const SyncOp& op) const {
  const std::lock_guard lock(mu_);
  if (std::optional<Error> e = take_failure(RemoteCall::PostOp)) return std::move(*e);
  auto& root = roots_[op.root_id];
  if (op.op == "mkdir") {
    // On a path that exists, mkdir succeeds without a change, and the current head is returned in
    // place of a new seq.
    if (root.find(op.path) == root.end()) store(device_id_, op.root_id, op.path, Item{true, {}, 1, 0});
    return next_seq_ - 1;
  }
  if (op.op != "delete") return sync_error(SyncErrorKind::Other, "HTTP 400: unknown operation");
  const auto it = root.find(op.path);
  if (it == root.end()) return sync_error(SyncErrorKind::NotFound, {});
  if (op.if_match_version && "v" + std::to_string(it->second.version) != *op.if_match_version) {
    return sync_error(SyncErrorKind::Conflict, "the item changed on the server");
  }
  // Covers the whole subtree, as a change below a folder does not raise the folder's own version.
  // With a value of 5, a change of seq 7 to "a/b" stops the deletion of "a".
  if (op.if_unchanged_since) {
    for (const ServerChange& c : feed_) {
      if (c.seq > *op.if_unchanged_since && c.root_id == op.root_id && within(c.path, op.path)) {
        return sync_error(SyncErrorKind::Conflict, "the folder changed on the server");
      }
    }
  }
  for (auto i = root.begin(); i != root.end();) i = within(i->first, op.path) ? root.erase(i) : std::next(i);
  return record(device_id_, op.root_id, op.path, "deleted");
}

Status MemoryRemote::post_report(const SyncReport& report) const {
  const std::lock_guard lock(mu_);
  if (std::optional<Error> e = take_failure(RemoteCall::PostReport)) return std::move(*e);
  reports_.push_back(report);
  return {};
}

}  // namespace tarlume::test
