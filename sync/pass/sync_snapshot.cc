/*
 * Turns the stored server, folder and problem rows, together with the live state, into one status
 * snapshot, and writes snapshots and progress records as JSON. build_sync_snapshot works from the
 * bottom up: a folder's state comes from its problems and its live entry, a server's from its
 * folders and problems, and the overall state last, from the sums. It takes no lock and reads no
 * clock or database, so the caller must hand in maps that no other thread changes during the call.
 * The speed, time left and progress fields keep their defaults here.
 */
#include "sync/pass/sync_snapshot.h"

#include <algorithm>

#include "base/json.h"
#include "sync/store/sync_texts.h"

namespace tarlume {

namespace {

bool in_set(const FolderIdSet& set, std::string_view id) { return set.find(id) != set.end(); }

// A non-negative integer member of an object; a fraction, a negative or a text is none.
std::optional<uint64_t> whole_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return std::nullopt;
  // A whole number can be held as either kind, so both are read: a Signed 5 gives 5, a Signed -1
  // falls through to none.
  if (v->kind() == json::Value::Kind::Unsigned) return v->as_u64();
  if (v->kind() == json::Value::Kind::Signed) {
    std::optional<int64_t> i = v->as_i64();
    if (i && *i >= 0) return static_cast<uint64_t>(*i);
  }
  return std::nullopt;
}

// 1 gives "Trying 1 file again", 3 gives "Trying 3 files again". The caller asks only when the
// count is above zero.
std::string trying_text(uint64_t trying) {
  std::string out = "Trying ";
  out += trying == 1 ? std::string("1 file") : std::to_string(trying) + " files";
  out += " again";
  return out;
}


}  // namespace

std::string_view severity_word(Severity severity) {
  switch (severity) {
    case Severity::Ok:
      return "ok";
    case Severity::Attention:
      return "attention";
    case Severity::Stopped:
      return "stopped";
  }
  // Reached only by a value outside the three cases; without it the function would run off its
  // end.
  return "ok";
}

std::optional<std::string> room_doing(std::span<const ProblemRow* const> problems) {
  for (const ProblemRow* p : problems) {
    if (p->kind != ProblemKind::DiskFull && p->kind != ProblemKind::QuotaFull) continue;
    // A row with a path is about one file. The rows record_transfer_failure writes carry a path,
    // so they never give this text.
    if (p->rel_path.has_value()) continue;
    Result<json::Value> meta = json::parse(p->meta_json);
    // Meta that does not parse, or is no object, skips the row instead of failing the snapshot; a
    // later row may still qualify.
    if (!meta.ok() || meta->as_object() == nullptr) continue;
    std::optional<uint64_t> needed = whole_member(*meta, "needed");
    std::optional<uint64_t> free = whole_member(*meta, "free");
    if (!needed || !free) continue;
    std::string out = "Waiting for room";
    if (p->kind == ProblemKind::QuotaFull) out += " on the server";
    out += ": ";
    out += format_sync_size(*needed);
    out += " needed, ";
    out += format_sync_size(*free);
    out += " free";
    return out;
  }
  return std::nullopt;
}

// Keeps pointers into `rows` while it runs, so the rows must stay unchanged until it returns; the
// snapshot itself holds none of them.
SyncSnapshot build_sync_snapshot(std::span<const ServerRows> rows, const LiveMap& live,
                                 const FolderIdSet& full_compare, SnapshotNow now) {
  SyncSnapshot snap;
  bool all_paused = !rows.empty();
  bool any_active = false;
  std::vector<const ProblemRow*> open;
  std::vector<const ProblemRow*> folder_open;
  for (const ServerRows& r : rows) {
    ServerStatus s;
    s.server_id = r.server.id;
    s.company_name = r.server.company_name;
    s.host = r.server.host;
    s.kind = r.server.kind;
    s.account_email = r.server.account_email;
    s.shared_by = r.server.shared_by;
    s.paused = r.server.paused;
    open.clear();
    for (const ProblemRow& p : r.problems) {
      // A dismissed problem counts in left_out alone: it raises no severity, adds nothing to
      // problem_count and cannot change a state.
      if (p.dismissed_unix.has_value()) {
        ++s.left_out;
      } else {
        open.push_back(&p);
        // std::max compares by enum order, so the Severity values must stay declared from mildest
        // to worst.
        s.severity = std::max(s.severity, p.severity);
      }
    }
    s.problem_count = open.size();
    bool server_active = false;
    uint64_t server_waiting = 0;
    s.folders.reserve(r.folders.size());
    for (const FolderRow& row : r.folders) {
      FolderStatus f;
      f.folder_id = row.id;
      f.label = row.label;
      f.local_path = row.local_path;
      f.remote_path = row.remote_path;
      f.direction = row.direction;
      f.priority = row.priority;
      f.root_id = row.root_id;
      f.last_checked_unix = row.last_checked_unix;
      f.paused = r.server.paused || row.paused;
      folder_open.clear();
      uint64_t trying = 0;
      for (const ProblemRow* p : open) {
        // A problem that matches none of the server's folders still counts for the server, so the
        // server's problem_count can exceed the sum over its folders.
        if (p->folder_id != row.id) continue;
        folder_open.push_back(p);
        f.severity = std::max(f.severity, p->severity);
        // A problem with a retry time marks the folder as active, so it shows as syncing and not
        // as a problem.
        if (p->retry_unix.has_value()) ++trying;
      }
      for (const ProblemRow& p : r.problems) {
        if (p.dismissed_unix.has_value() && p.folder_id == row.id) ++f.left_out;
      }
      f.problem_count = folder_open.size();
      const bool active = trying > 0 || in_set(full_compare, row.id);
      const auto it = live.find(row.id);
      const FolderLive* l = it == live.end() ? nullptr : &it->second;
      // A folder without a live entry keeps zero waiting amounts and gets no next try.
      if (l != nullptr) {
        f.waiting_files = l->waiting_files;
        f.waiting_receive_bytes = l->waiting_receive_bytes;
        f.waiting_send_bytes = l->waiting_send_bytes;
      }
      f.waiting_bytes = f.waiting_receive_bytes + f.waiting_send_bytes;
      // The first match wins: paused, active, problem, waiting, up to date. With 2 open problems
      // and 5 waiting files the folder reads "problem"; once one of the 2 has a retry time it
      // reads "syncing".
      if (f.paused) {
        f.state = kSyncPaused;
      } else if (active) {
        f.state = kSyncSyncing;
      } else if (f.problem_count > 0) {
        f.state = kSyncProblem;
      } else if (f.waiting_files > 0) {
        f.state = kSyncSyncing;
      } else {
        f.state = kSyncUpToDate;
      }
      if (!f.paused) {
        // Retries come before the room text; room_doing sees this folder's open problems only, in
        // row order.
        f.doing = trying > 0 ? std::optional<std::string>(trying_text(trying)) : room_doing(folder_open);
      }
      if (!f.paused && !active && l != nullptr && l->next_pass_at_ns.has_value()) {
        // Carries the monotonic instant over to Unix time as a distance from now. The test keeps
        // the unsigned subtraction from wrapping when the instant has passed, which gives now
        // itself. With now at 2,000,000,000 ns and the instant at 5,500,000,000, the wait of 3.5 s
        // is cut to 3 s.
        const uint64_t wait_ns = *l->next_pass_at_ns > now.mono_ns ? *l->next_pass_at_ns - now.mono_ns : 0;
        f.next_try_unix = now.unix_secs + static_cast<int64_t>(wait_ns / 1'000'000'000);
      }
      if (active && !f.paused) server_active = true;
      // Paused folders add their waiting amounts too, here and in the totals below.
      server_waiting += f.waiting_files;
      snap.total_waiting_files += f.waiting_files;
      snap.total_waiting_bytes += f.waiting_bytes;
      snap.total_waiting_receive_bytes += f.waiting_receive_bytes;
      snap.total_waiting_send_bytes += f.waiting_send_bytes;
      // The first folder with a text speaks for the server. This must come before the push, which
      // moves `f` away.
      if (!s.doing && f.doing) s.doing = f.doing;
      s.folders.push_back(std::move(f));
    }
    // Looks at the server's own switch: a server whose folders are all paused one by one does not
    // become paused here.
    if (s.paused) {
      s.state = kSyncPaused;
    } else if (server_active) {
      s.state = kSyncSyncing;
    } else if (s.problem_count > 0) {
      s.state = kSyncProblem;
    } else if (server_waiting == 0) {
      s.state = kSyncUpToDate;
    } else {
      s.state = kSyncSyncing;
    }
    // One server that is not paused clears this for good.
    all_paused = all_paused && s.paused;
    any_active = any_active || server_active;
    snap.total_problems += s.problem_count;
    snap.severity = std::max(snap.severity, s.severity);
    snap.servers.push_back(std::move(s));
  }
  // Tested first because all_paused is false without servers, and no servers should read as up to
  // date.
  if (snap.servers.empty()) {
    snap.overall_state = kSyncUpToDate;
  } else if (all_paused) {
    snap.overall_state = kSyncPaused;
  } else if (any_active) {
    // A paused server never sets any_active, since its folders all count as paused; its open
    // problems do still count in total_problems below.
    snap.overall_state = kSyncSyncing;
  } else if (snap.total_problems > 0) {
    snap.overall_state = kSyncProblem;
  } else if (snap.total_waiting_files > 0) {
    snap.overall_state = kSyncSyncing;
  } else {
    snap.overall_state = kSyncUpToDate;
  }
  return snap;
}

void json_write(json::Writer& w, const ProgressStep& step) {
  w.begin_object();
  w.field("kind", step.kind).field("done", step.done).field("total", step.total);
  w.end_object();
}

void json_write(json::Writer& w, const SyncProgress& p) {
  w.begin_object();
  w.field("phase", p.phase)
      .field("activeFile", p.active_file)
      .field("filesTotal", p.files_total)
      .field("filesDone", p.files_done)
      .field("bytesTotal", p.bytes_total)
      .field("bytesDone", p.bytes_done)
      .field("speedBps", p.speed_bps)
      .field("etaSecs", p.eta_secs)
      .field("cancellable", p.cancellable);
  // These keys are left out when unset, unlike activeFile and etaSecs above, which are passed on
  // even when empty.
  if (p.direction) w.field("direction", *p.direction);
  if (p.step) w.field("step", *p.step);
  if (p.route) w.field("route", *p.route);
  w.end_object();
}

void json_write(json::Writer& w, const FolderStatus& f) {
  w.begin_object();
  w.field("folderId", f.folder_id)
      .field("label", f.label)
      .field("localPath", f.local_path)
      .field("remotePath", f.remote_path)
      .field("direction", f.direction.word())
      .field("priority", folder_priority_word(f.priority))
      .field("paused", f.paused)
      .field("state", f.state)
      .field("waitingFiles", f.waiting_files)
      .field("waitingBytes", f.waiting_bytes)
      .field("progress", f.progress)
      .field("lastCheckedUnix", f.last_checked_unix)
      .field("severity", severity_word(f.severity))
      .field("problemCount", f.problem_count)
      .field("leftOut", f.left_out)
      .field("waitingReceiveBytes", f.waiting_receive_bytes)
      .field("waitingSendBytes", f.waiting_send_bytes)
      .field("doing", f.doing)
      .field("rootId", f.root_id)
      .field("nextTryUnix", f.next_try_unix);
  w.end_object();
}

void json_write(json::Writer& w, const ServerStatus& s) {
  w.begin_object();
  w.field("serverId", s.server_id)
      .field("companyName", s.company_name)
      .field("host", s.host)
      .field("kind", s.kind)
      .field("accountEmail", s.account_email)
      .field("sharedBy", s.shared_by)
      .field("paused", s.paused)
      .field("state", s.state)
      .field("folders", s.folders)
      .field("problemCount", s.problem_count)
      .field("activeProgress", s.active_progress)
      .field("severity", severity_word(s.severity))
      .field("leftOut", s.left_out)
      .field("doing", s.doing);
  w.end_object();
}

void json_write(json::Writer& w, const SyncSnapshot& s) {
  w.begin_object();
  // A snapshot straight from build_sync_snapshot has speedBps 0 and no etaSecs, as nothing there
  // sets them.
  w.field("overallState", s.overall_state)
      .field("servers", s.servers)
      .field("totalWaitingFiles", s.total_waiting_files)
      .field("totalWaitingBytes", s.total_waiting_bytes)
      .field("totalProblems", s.total_problems)
      .field("speedBps", s.speed_bps)
      .field("etaSecs", s.eta_secs)
      .field("severity", severity_word(s.severity))
      .field("totalWaitingReceiveBytes", s.total_waiting_receive_bytes)
      .field("totalWaitingSendBytes", s.total_waiting_send_bytes);
  w.end_object();
}

}  // namespace tarlume
