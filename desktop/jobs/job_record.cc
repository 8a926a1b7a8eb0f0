#include "desktop/jobs/job_record.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/mapped_file.h"
#include "desktop/store/store_file.h"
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
  // Room for the most jobs the text can hold, so a large table is never moved while it
  // grows: at start-up every move lands on fresh pages. What is not used stays address
  // space only, never touched. A job this program wrote takes well over this many
  // bytes; a table of smaller ones only grows as before.
  constexpr size_t kLeastJobText = 512;
  std::vector<Job> jobs;
  jobs.reserve(text.size() / kLeastJobText + 1);
  advise_huge_pages(jobs.data(), jobs.capacity() * sizeof(Job));
  TL_TRY(json::read(text, jobs, utf8));
  return jobs;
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
  // Checked whole, as a text file read as text is, so its strings need no second check.
  Result<std::vector<Job>> jobs = json::valid_utf8(text) ? read_transfers_text(text, json::TextUtf8::Valid)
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
