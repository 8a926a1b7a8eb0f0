/*
 * Judges each local file by up to three hashes: the one read now, the server's, and the one stored
 * at the last sync. Size, mtime and server version first tell whether either side was edited since
 * then; only an unedited pair with differing content becomes a finding. The plan is built but not
 * carried out: its action paths only sort files without a partner into the waiting count, and its
 * problem paths are left out of the candidates. CheckCounters runs through all the hashing,
 * carrying progress from file to file and the mark that tells a cancel from an unreadable file.
 */
#include "sync/pass/checksum_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/dir_handle.h"
#include "base/unicode_case.h"
#include "base/unique_fd.h"
#include "engine/treehash/file_hash.h"
#include "sync/pass/server_tree.h"
#include "sync/pass/transfer_outcome.h"
#include "sync/plan/planner.h"
#include "sync/scan/path_rules.h"
#include "sync/store/problem_rows.h"
#include "sync/store/state_db.h"
#include "sync/store/synced_files.h"

namespace tarlume {
namespace {

// Limited to the three finding kinds, so a path's transfer problems survive a clean comparison.
constexpr std::string_view kDeleteFindings =
    "DELETE FROM problems WHERE folder_id = ?1 AND rel_path = ?2\n"
    "               AND kind IN ('damaged_here', 'damaged_on_server', 'different')";

// A path may hold several findings, hence DISTINCT. Problems without a path belong to no file and
// are skipped.
constexpr std::string_view kFindingPaths =
    "SELECT DISTINCT rel_path FROM problems WHERE folder_id = ?1 AND rel_path IS NOT NULL\n"
    "               AND kind IN ('damaged_here', 'damaged_on_server', 'different')";

struct FindingText {
  ProblemKind kind;
  std::string_view title;
  std::string_view detail;
};

constexpr FindingText kDamagedHere{
    ProblemKind::DamagedHere, "Damaged on this computer",
    "This computer's copy has changed without being edited. The server's copy is as it was when last synced. "
    "Repairing fetches the server's copy."};
constexpr FindingText kDamagedOnServer{
    ProblemKind::DamagedOnServer, "Damaged on the server",
    "The server's copy has changed without being edited. This computer's copy is as it was when last synced. "
    "Repairing sends this computer's copy."};
constexpr FindingText kDifferent{
    ProblemKind::Different, "The two copies differ",
    "The copies on this computer and on the server differ, and nothing says which is right. Repairing keeps both."};

// The first three end in a plain count and drop the path's old findings; the last three each
// record a finding.
enum class Verdict : uint8_t { Matching, Waiting, NotCompared, DamagedHere, DamagedOnServer, Different };

// The file below `root`, no component below it followed if a link; none for anything
// but a regular file.
std::optional<UniqueFd> open_file_beneath(const std::filesystem::path& root, std::string_view rel_path) {
  Result<TreeRoot> top = open_chosen_dir(root);
  if (!top.ok()) return std::nullopt;
  UniqueFd dir = std::move(top->handle);
  // Walks one component at a time: "a/b/c.txt" opens "a", then "b" inside it, and leaves "c.txt"
  // for the final open. Each step starts from the handle of the one before, so swapping a folder
  // by name cannot redirect the rest of the walk.
  std::string_view rest = rel_path;
  for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    Result<UniqueFd> next = open_dir_at(dir.get(), rest.substr(0, slash));
    if (!next.ok()) return std::nullopt;
    dir = std::move(*next);
    rest.remove_prefix(slash + 1);
  }
  const std::string name(rest);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // O_NONBLOCK keeps a FIFO put in the file's place from blocking the open until a writer comes;
  // O_NOFOLLOW makes the open fail on a link.
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Checks the opened descriptor, not the name, so the type tested is that of the file that will
  // be read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fd;
}

// Keeps the local size and mtime and the server version the finding was based on.
std::string finding_meta(const LocalEntry& local, const RemoteEntry& server) {
  std::string meta;
  json::Writer(meta)
      .begin_object()
      .field("mtime", local.mtime)
      .field("size", local.size)
      .field("version", server.version)
      .end_object();
  return meta;
}

// Needs `server.blake3` set, and `row` non-null whenever `unchanged` is true. The stored hash
// settles which side moved: with row "aa", server "AA" and local "bb" the server still has the
// synced content, so the result is DamagedHere; with row "aa", server "bb" and local "aa" it is
// DamagedOnServer.
Verdict compare_hashes(const std::optional<std::string>& hash, const RemoteEntry& server,
                       const SyncedFileRow* row, bool unchanged) {
  if (!hash) return Verdict::NotCompared;
  if (equals_ascii_nocase(*hash, *server.blake3)) return Verdict::Matching;
  // Differing content after an edit on either side is ordinary sync work, not damage.
  if (!unchanged) return Verdict::Waiting;
  if (!row->blake3) return Verdict::Different;
  if (equals_ascii_nocase(*row->blake3, *server.blake3)) return Verdict::DamagedHere;
  if (equals_ascii_nocase(*row->blake3, *hash)) return Verdict::DamagedOnServer;
  // All three hashes differ, so neither copy can be taken as the synced one.
  return Verdict::Different;
}

}  // namespace

std::optional<std::string> hash_local_file(const std::filesystem::path& root, const LocalEntry& entry,
                                           const CancelFlag& cancel, CheckCounters& counters,
                                           const ProgressSink& sink, const CheckEnv& env) {
  if (env.before_open) env.before_open(entry.rel_path);
  std::optional<UniqueFd> fd = open_file_beneath(root, entry.rel_path);
  // None without the cancelled mark: the caller counts the file as not compared and goes on.
  if (!fd) return std::nullopt;
  if (cancel.load(std::memory_order_relaxed)) {
    counters.cancelled = true;
    return std::nullopt;
  }
  uint64_t seen = 0;  // of this file, as the hasher reports it
  // `done` is the running total for this file, so only the growth is added: reports of 4 MiB and
  // then 6 MiB add 4 and 2.
  const auto after_piece = [&](uint64_t done, uint64_t /*size*/) {
    counters.bytes_done += done - seen;
    seen = done;
    // The floor keeps the first pieces from showing absurd speeds: 4 MiB read in 1 ms counts as
    // taking 50 ms, about 84 MB/s instead of 4.2 GB/s.
    const uint64_t elapsed = std::max(env.clock.now_ns() - counters.start_ns, kCheckSpeedFloorNs);
    // Computed in double, because bytes times 1e9 would overflow 64 bits from about 18.4 GB on.
    const auto speed = static_cast<uint64_t>(static_cast<double>(counters.bytes_done) * 1e9 /
                                             static_cast<double>(elapsed));
    SyncProgress p;
    p.phase = std::string(kCheckPhase);
    p.active_file = entry.rel_path;
    p.files_total = counters.files_total;
    p.files_done = counters.files_done;
    p.bytes_total = counters.bytes_total;
    p.bytes_done = counters.bytes_done;
    p.speed_bps = speed;
    if (speed > 0) {
      // Files that grew after the scan can push the bytes read past the total; the remainder is
      // then 0 instead of wrapping.
      const uint64_t left = counters.bytes_total > counters.bytes_done ? counters.bytes_total - counters.bytes_done : 0;
      p.eta_secs = left / speed;
    }
    p.cancellable = true;
    if (sink) sink(p);
    // Returning false stops the hasher, which then succeeds with no hash; that case raises the
    // cancelled mark below.
    return !cancel.load(std::memory_order_relaxed);
  };
  FileHashOptions options;
  options.threads = 1;
  options.piece_bytes = kCheckPieceBytes;
  Result<std::optional<std::string>> hash = file_blake3_hex(fd->get(), after_piece, options);
  if (!hash.ok()) return std::nullopt;
  if (!*hash) counters.cancelled = true;
  return *hash;
}

Result<CheckResult> verify_folder_checksums(const std::filesystem::path& db_path, const SyncRemote& remote,
                                            const ServerRow& server, const FolderRow& folder,
                                            const CancelFlag& cancel, const ProgressSink& sink,
                                            const CheckEnv& env) {
  TL_ASSIGN(StateDb db, open_state_db(db_path));
  std::error_code ec;
  // An error while looking counts as missing too, since `ec` is not examined.
  if (!std::filesystem::exists(folder.local_path, ec)) return Error::msg(std::string(kFolderNotHere));
  const std::filesystem::path root(folder.local_path);
  TL_ASSIGN(ServerTree tree, list_server_tree(remote, folder.root_id, folder.remote_path, cancel));
  TL_ASSIGN(std::vector<LocalEntry> local, scan_local_folder(root, cancel));
  std::vector<SyncedFileRow> synced;
  // Before the first sync `synced` stays empty, so no file can count as unchanged and none becomes
  // a finding.
  if (folder.initialized) {
    TL_ASSIGN(synced, load_synced_files(db, folder.id));
  }

  PlanInput in;
  in.device_name = server.device_name;
  in.ignore_patterns = folder.ignore;
  in.local_entries = local;
  in.remote_entries = tree.entries;
  in.synced_rows = synced;
  in.direction = folder.direction;
  in.follow_deletions = folder.follow_deletions;
  in.first_sync = !folder.initialized;
  in.allow_deletions = true;
  const SyncPlan plan = build_plan(in);
  // Consulted only for paths lacking a partner; a file present on both sides is judged by its
  // content even if the plan acts on it.
  std::set<std::string, std::less<>> pending;
  for (const SyncAction& a : plan.actions) {
    if (!a.is_dir && a.tag() != ActionTag::MarkSynced) pending.insert(a.rel_path);
  }
  std::set<std::string, std::less<>> named;
  for (const PlanProblem& p : plan.problems) named.insert(p.rel_path);

  // Keys and pointers refer into `tree.entries`, as those of the next map do into `synced`;
  // neither vector may change while the maps are in use.
  std::unordered_map<std::string_view, const RemoteEntry*> by_server_path;
  for (const RemoteEntry& e : tree.entries) {
    if (!e.is_dir) by_server_path.emplace(e.path, &e);
  }
  std::unordered_map<std::string_view, const SyncedFileRow*> by_synced_path;
  for (const SyncedFileRow& r : synced) by_synced_path.emplace(r.rel_path, &r);

  std::vector<const LocalEntry*> candidates;
  CheckCounters counters;
  for (const LocalEntry& l : local) {
    if (l.is_dir || l.is_symlink || is_ignored(l.rel_path, folder.ignore) || named.contains(l.rel_path)) continue;
    candidates.push_back(&l);
    counters.bytes_total += l.size;
  }
  counters.files_total = candidates.size();
  counters.start_ns = env.clock.now_ns();

  // The paths that hold a finding now: only their findings are deleted, so a folder
  // without findings costs no write per file. Only a check records them.
  std::set<std::string, std::less<>> with_findings;
  {
    // The surrounding block ends this read statement before the loop below starts writing to the
    // same table.
    TL_ASSIGN(SqlStatement q, db.prepare(kFindingPaths));
    TL_TRY(q.bind_all(folder.id));
    for (;;) {
      TL_ASSIGN(bool row, q.step());
      if (!row) break;
      TL_ASSIGN(std::string path, q.text(0));
      with_findings.insert(std::move(path));
    }
  }

  CheckResult result;
  std::set<std::string_view> seen;
  std::set<std::string_view> candidate_paths;
  for (const LocalEntry* l : candidates) candidate_paths.insert(l->rel_path);
  for (const LocalEntry* l : candidates) {
    const auto s_it = by_server_path.find(l->rel_path);
    // With no server copy there is nothing to hash against; the file is waiting if the plan acts
    // on it.
    if (s_it == by_server_path.end()) {
      if (pending.contains(l->rel_path)) ++result.waiting;
      ++counters.files_done;
      continue;
    }
    const RemoteEntry& s = *s_it->second;
    seen.insert(l->rel_path);
    const SyncedFileRow* row = nullptr;
    if (folder.initialized) {
      const auto r_it = by_synced_path.find(l->rel_path);
      if (r_it != by_synced_path.end()) row = r_it->second;
    }
    // Remembered so that progress can be set to exactly one whole file afterwards: with 100 bytes
    // before, a 50-byte file whose read fails after 20 still ends at 150.
    const uint64_t bytes_before = counters.bytes_done;
    Verdict v = Verdict::NotCompared;
    if (s.blake3) {
      // The sign test comes before the cast, as a negative stored size would turn into a huge
      // unsigned one. A version absent on either side means not unchanged.
      const bool unchanged = row != nullptr && row->size >= 0 && static_cast<uint64_t>(row->size) == l->size &&
                             row->local_mtime == l->mtime && row->remote_version && s.version &&
                             *row->remote_version == *s.version;
      // After an edit, differing sizes already prove differing content, so the read is saved. An
      // unchanged file is hashed even then, because only its hash can tell which side is damaged.
      if (!unchanged && l->size != s.size) {
        v = Verdict::Waiting;
      } else {
        const std::optional<std::string> hash = hash_local_file(root, *l, cancel, counters, sink, env);
        if (counters.cancelled) return Error::msg("cancelled");
        v = compare_hashes(hash, s, row, unchanged);
      }
    }
    counters.bytes_done = bytes_before + l->size;
    ++counters.files_done;

    const FindingText* finding = v == Verdict::DamagedHere       ? &kDamagedHere
                                 : v == Verdict::DamagedOnServer ? &kDamagedOnServer
                                 : v == Verdict::Different       ? &kDifferent
                                                                 : nullptr;
    if (finding == nullptr) {
      (v == Verdict::Matching ? result.matching : v == Verdict::Waiting ? result.waiting : result.not_compared)++;
      if (!with_findings.contains(l->rel_path)) continue;
      TL_ASSIGN(SqlStatement del, db.cached(kDeleteFindings));
      TL_TRY(del.bind_all(folder.id, l->rel_path));
      TL_TRY(del.run());
      continue;
    }
    (v == Verdict::DamagedHere ? result.damaged_here
     : v == Verdict::DamagedOnServer ? result.damaged_on_server
                                     : result.different)++;
    const std::string meta = finding_meta(*l, s);
    ProblemRecord rec;
    rec.server_id = server.id;
    rec.folder_id = folder.id;
    rec.rel_path = l->rel_path;
    rec.kind = finding->kind;
    rec.title = finding->title;
    rec.detail = finding->detail;
    rec.meta_json = meta;
    TL_ASSIGN(const int64_t id, record_problem(db, rec, static_cast<int64_t>(env.clock.unix_secs())));
    // A finding replaces the path's earlier transfer problems of other kinds.
    TL_TRY(clear_other_path_problems(db, folder.id, l->rel_path, id));
  }
  // Server files no candidate was compared with. This loop, the branch for files without a server
  // copy and the loop below cover separate groups of paths, so they do not count one path twice.
  for (const RemoteEntry& e : tree.entries) {
    if (!e.is_dir && !seen.contains(e.path) && pending.contains(e.path)) ++result.waiting;
  }
  // Pending paths that are neither a server file nor a candidate.
  for (const std::string& p : pending) {
    if (!by_server_path.contains(p) && !candidate_paths.contains(p)) ++result.waiting;
  }
  // The sums are formed last, from the final counts, which keeps the totals equal to their parts.
  result.mismatches = result.damaged_here + result.damaged_on_server + result.different;
  result.files_checked = result.matching + result.waiting + result.not_compared + result.mismatches;
  return result;
}

}  // namespace tarlume
