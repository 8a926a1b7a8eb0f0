#include "desktop/jobs/job_record.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/mapped_file.h"
#include "base/thread.h"
#include "desktop/store/store_file.h"
#include "engine/sys/cpu_budget.h"
#include "engine/sys/huge_pages.h"

namespace tarlume {
namespace {

// A key the file records but never reads back: written, and emptied by a read.
template <class T>
void written(json::Fields& f, std::string_view key, T& out) {
  if (f.mode() == json::Fields::Mode::Write) {
    f.defaulted(key, out);
  } else {
    out = T{};
  }
}

// Reads a fresh job through `read_with` and takes the driver's size from its ticket.
template <class R>
Status read_job(Job& out, R&& read_with) {
  Job job;
  json::Fields f(json::Fields::Mode::Read);
  json_fields(f, job);
  TL_TRY(read_with(f));
  job.driven.size = job.ticket.size;
  out = std::move(job);
  return {};
}

// About the size of the jobs' text, a little over rather than under: the fixed keys of
// a job and its nested records, and per file, item and other path its text and layout.
size_t text_size_hint(std::span<const Job> jobs) {
  constexpr size_t kJobKeys = 2048;
  constexpr size_t kPerEntry = 96;  // indent, keys and numbers of one listed entry
  size_t size = 2;
  for (const Job& job : jobs) {
    size += kJobKeys + job.local.native().size();
    if (job.driven.receive) size += kJobKeys;
    for (const PlannedFile& file : job.files) size += kPerEntry + file.path.size();
    for (const std::filesystem::path& item : job.items) size += kPerEntry + item.native().size();
    size += kPerEntry * (job.clashes.size() + job.same.size() + job.keep.size() + job.replace.size() +
                         job.later.size() + job.not_allowed.size());
  }
  return size;
}

// Room for the most jobs a text can hold, so that a large table is never moved while it
// grows: at start-up every move lands on fresh pages. What is not used stays address
// space only, never touched. A job this program wrote takes well over this many bytes;
// a table of smaller ones only grows as before.
void reserve_for(std::vector<Job>& jobs, size_t text_bytes) {
  constexpr size_t kLeastJobText = 512;
  jobs.reserve(jobs.size() + text_bytes / kLeastJobText + 1);
  advise_huge_pages(jobs.data(), jobs.capacity() * sizeof(Job));
}

// Where the pretty file puts the comma between two jobs of its array.
constexpr std::string_view kJobCut = ",\n  {";
// A part read on a thread of its own is at least this long, and there are at most this
// many: the window's own threads start beside them.
constexpr size_t kLeastPart = 512 * 1024;
constexpr size_t kMostParts = 4;

// The jobs of one part of the array's text, after those before it. The first part opens
// the array; every other one starts at the comma before its first job, inside the array;
// all but the last end after a whole job, and the last closes the array and the text.
Status read_part(std::string_view part, bool first_part, bool last_part, std::vector<Job>& jobs) {
  json::Parser p(part, json::TextUtf8::Valid, first_part ? 0 : 1);
  bool first = first_part;
  if (first_part) TL_TRY(p.begin_seq("a sequence"));
  for (size_t read = 0;; ++read) {
    if (!last_part && read > 0 && p.at_end()) return {};
    TL_ASSIGN(const bool more, p.next_element(first));
    if (!more) break;
    TL_TRY(json::Decode<Job>::text(p, jobs.emplace_back()));
  }
  if (!last_part) return json::data_error("the array ends inside a part");
  TL_TRY(p.end_seq({}));
  return p.end();
}

}  // namespace

void json_fields(json::Fields& f, FileClash& c) {
  f.name("FileClash");
  f.required("path", c.path);
  f.required("localBytes", c.local_bytes);
  f.optional("localModified", c.local_modified);
  f.optional("remoteBytes", c.remote_bytes);
  f.optional("remoteModified", c.remote_modified);
  f.optional("checksumUnavailable", c.checksum_unavailable);
}

void json_fields(json::Fields& f, Job& job) {
  DrivenJob& d = job.driven;
  f.name("Job");
  // Up to "finishedAt" every read key is required or optional, which the array form
  // must give (null at least); from "items" on they are defaulted, so it may end there.
  f.required("id", job.id);
  f.required("ticket", job.ticket);
  f.required("local", job.local);
  f.required("state", d.state);
  f.required("done", d.done);
  written(f, "rateBps", d.rate_bps);
  written(f, "phase", d.phase);
  written(f, "step", d.step);
  f.optional("verified", job.verified);
  f.defaulted("reused", d.reused);
  f.optional("message", job.message);
  f.optional("details", job.details);
  f.required("startedAt", job.started_at);
  f.optional("finishedAt", job.finished_at);
  f.defaulted("items", job.items);
  f.defaulted("files", job.files);
  f.defaulted("fileCount", job.file_count);
  f.defaulted("leadBytes", job.lead_bytes);
  f.defaulted("needsNewLink", job.needs_new_link);
  written(f, "resumableHere", job.resumable_here);
  if (f.mode() == json::Fields::Mode::Read || job.again) f.defaulted("again", job.again);
  written(f, "retryAt", job.retry_at);
  written(f, "waitingForLink", job.waiting_for_link);
  f.defaulted("receive", d.receive);
  f.defaulted("clashes", job.clashes);
  f.defaulted("same", job.same);
  f.defaulted("keep", job.keep);
  f.defaulted("replace", job.replace);
  f.defaulted("later", job.later);
  f.defaulted("firstDone", job.first_done);
  f.defaulted("notAllowed", job.not_allowed);
  written(f, "comparing", job.comparing);
  f.defaulted("lanes", job.lanes);
  written(f, "lanesRunning", d.lanes_running);
  written(f, "lanesFrom", job.lanes_from);
  written(f, "lanesWhy", d.lanes_why);
  written(f, "lanesPending", d.lanes_pending);
  written(f, "route", d.route);
  written(f, "checking", d.checking);
  written(f, "httpsBeside", d.https_beside);
  f.defaulted("carriedBps", d.carried_bps);
  f.defaulted("movedSecs", d.moved_secs);
  f.defaulted("movedBytes", d.moved_bytes);
  f.defaulted("blockedBy", job.blocked_by);
}

void Job::set_ticket(TicketView view) {
  driven.size = view.size;
  ticket = std::move(view);
}

Result<Job> Job::read(json::Parser& p) {
  Job job;
  TL_TRY(read_job(job, [&](json::Fields& f) { return json::read_fields(p, f); }));
  return job;
}

Status write_jobs_json(std::span<const Job> jobs, std::string& out) {
  return json::append_text(out, jobs, json::Style::Pretty);
}

void save_transfers(const std::optional<std::filesystem::path>& config_dir, std::span<const Job> jobs) {
  if (!config_dir) return;
  // The text's buffer stays between saves: fresh pages, which the kernel must fault in
  // and clear, cost a large table several times what building its text does.
  static std::mutex lock;
  static std::string buffer;
  const std::lock_guard hold(lock);
  const size_t hint = text_size_hint(jobs);
  // A table that shrank much gives its memory back.
  if (buffer.capacity() > 2 * hint) buffer = std::string();
  buffer.reserve(hint);
  save_store_file(config_dir, kTransfersFile, jobs, buffer);
}

Result<std::vector<Job>> read_transfers_text(std::string_view text, json::TextUtf8 utf8) {
  std::vector<Job> jobs;
  reserve_for(jobs, text.size());
  TL_TRY(json::read(text, jobs, utf8));
  return jobs;
}

Result<std::vector<Job>> read_transfers_in_parts(std::string_view text, size_t parts) {
  std::vector<size_t> cuts = {0};
  for (size_t k = 1; k < parts; ++k) {
    const size_t found = text.find(kJobCut, std::max(text.size() / parts * k, cuts.back() + 1));
    if (found == std::string_view::npos) break;
    cuts.push_back(found);
  }
  cuts.push_back(text.size());
  const size_t n = cuts.size() - 1;
  if (n > 1) {
    std::vector<std::vector<Job>> read(n);
    std::vector<Status> status(n);
    const auto read_one = [&](size_t k) {
      const std::string_view part = text.substr(cuts[k], cuts[k + 1] - cuts[k]);
      // The first part's vector takes them all, in order, when every part has read.
      reserve_for(read[k], k == 0 ? text.size() : part.size());
      status[k] = read_part(part, k == 0, k == n - 1, read[k]);
    };
    std::vector<Thread<void>> threads;
    for (size_t k = 1; k < n; ++k) {
      Result<Thread<void>> started = spawn_thread("job table", [&read_one, k] { read_one(k); });
      if (!started.ok()) break;
      threads.push_back(std::move(*started));
    }
    read_one(0);
    bool whole = threads.size() == n - 1;
    for (Thread<void>& thread : threads) whole = thread.join().ok() && whole;
    for (const Status& s : status) whole = whole && s.ok();
    if (whole) {
      std::vector<Job> jobs = std::move(read[0]);
      for (size_t k = 1; k < n; ++k) std::move(read[k].begin(), read[k].end(), std::back_inserter(jobs));
      return jobs;
    }
  }
  // One part, or parts that are not whole jobs or do not read: the failure, if any, as
  // the one reading gives it.
  return read_transfers_text(text, json::TextUtf8::Valid);
}

std::vector<Job> load_transfers(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return {};
  const std::filesystem::path file = *config_dir / std::string(kTransfersFile);
  // Mapped, not copied: the file is this program's own, in its private folder, and is
  // only ever replaced whole by rename, which leaves the mapped one as it was.
  Result<MappedFile> mapped = MappedFile::open(file.c_str());
  if (!mapped.ok()) {
    const OsFault* os = mapped.error().find<OsFault>();
    if (os == nullptr || os->code() != ENOENT) mark_store_file_unreadable(*config_dir, kTransfersFile);
    return {};
  }
  const std::string_view text = mapped->text();
  const size_t parts = std::min({size_t{available_cpus()}, kMostParts, std::max<size_t>(text.size() / kLeastPart, 1)});
  // Checked whole, as a text file read as text is, so its strings need no second check.
  Result<std::vector<Job>> jobs = json::valid_utf8(text) ? read_transfers_in_parts(text, parts)
                                                         : Result<std::vector<Job>>(json::data_error("not UTF-8"));
  if (!jobs.ok()) {
    mark_store_file_unreadable(*config_dir, kTransfersFile);
    return {};
  }
  return std::move(*jobs);
}

}  // namespace tarlume

namespace tarlume::json {

Status Decode<Job>::text(Parser& p, Job& out) {
  return read_job(out, [&](Fields& f) { return read_fields(p, f); });
}

Status Decode<Job>::value(const Value& v, Job& out) {
  return read_job(out, [&](Fields& f) { return fields_from_value(v, f); });
}

}  // namespace tarlume::json
