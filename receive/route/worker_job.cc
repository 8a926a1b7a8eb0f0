/*
 * Carries a job into the worker and its outcome back out, both as JSON. A job is gathered to the
 * end of input, parsed into a struct that holds paths as text, then moved into the typed job;
 * writing takes the opposite way and fails on a path that JSON cannot hold. An outcome travels as
 * a single line, and the reading side tries line after line until one parses as an outcome.
 */
#include "receive/route/worker_job.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <span>

#include "base/file_io.h"
#include "base/path_text.h"

namespace tarlume {
namespace {

// The job as JSON carries it: paths as texts.
struct JobText {
  std::string ticket;
  std::string local;
  std::optional<std::string> to;
  std::vector<std::string> items;
  std::vector<std::string> skip;
  uint64_t max_rate_bps = 0;
  uint64_t lanes = 0;
  std::string transport;
  bool continuing = false;
  uint64_t carried_bps = 0;
  bool hold = false;
  std::optional<std::string> lists;
};

// Only ticket and local must be present. These names have to match the ones WorkerJob::write puts
// out by hand, so a new field belongs in both places and in the copying of WorkerJob::read.
void json_fields(json::Fields& f, JobText& j) {
  f.name("WorkerJob");
  f.required("ticket", j.ticket);
  f.required("local", j.local);
  f.defaulted("to", j.to, std::optional<std::string>());
  f.defaulted("items", j.items);
  f.defaulted("skip", j.skip);
  f.defaulted("max_rate_bps", j.max_rate_bps);
  f.defaulted("lanes", j.lanes);
  f.defaulted("transport", j.transport, std::string("auto"));
  f.defaulted("continuing", j.continuing);
  f.defaulted("carried_bps", j.carried_bps);
  f.defaulted("hold", j.hold);
  f.defaulted("lists", j.lists, std::optional<std::string>());
}

// An absent text stays absent, but a present empty one becomes a present empty path.
std::optional<std::filesystem::path> optional_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

// A file name may hold arbitrary bytes while JSON text must be Unicode, so such a path is refused;
// altered bytes would name a different file.
Result<std::string> path_json_text(const std::filesystem::path& path) {
  if (!json::valid_utf8(path.native())) return Error::msg("the path " + path_text(path) + " is not valid UTF-8");
  return path.native();
}

Result<std::optional<std::string>> optional_path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::optional<std::string>();
  TL_ASSIGN(std::string text, path_json_text(*path));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// Numbers are taken over as given; ticket_try_settings later caps lanes at 16 and raises a low
// speed limit to its floor.
Result<WorkerJob> WorkerJob::read(std::string_view text) {
  JobText j;
  Status read = json::read(text, j);
  if (!read.ok()) return std::move(read).error().context("the job is not readable");
  WorkerJob job;
  job.ticket = std::move(j.ticket);
  job.local = std::move(j.local);
  job.to = optional_path(j.to);
  job.items.assign(j.items.begin(), j.items.end());
  job.skip = std::move(j.skip);
  job.max_rate_bps = j.max_rate_bps;
  job.lanes = j.lanes;
  job.transport = std::move(j.transport);
  job.continuing = j.continuing;
  job.carried_bps = j.carried_bps;
  job.hold = j.hold;
  job.lists = optional_path(j.lists);
  return job;
}

// Blocks until end of input, so the sender must close its end before the job is parsed.
Result<WorkerJob> WorkerJob::read_from(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::last_os().context("no job given");
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Checked once over the whole text, because a character of several bytes may be split between
  // two 4096-byte reads.
  if (!json::valid_utf8(text)) return Error::msg("stream did not contain valid UTF-8").context("no job given");
  return read(text);
}

Result<WorkerJob> WorkerJob::read_standard_input() { return read_from(STDIN_FILENO); }

// Every path is converted before the writer starts, so a failure returns an error and no
// half-written JSON.
Result<std::string> WorkerJob::write() const {
  TL_ASSIGN(const std::string local_text, path_json_text(local));
  TL_ASSIGN(const std::optional<std::string> to_text, optional_path_text(to));
  std::vector<std::string> item_texts;
  item_texts.reserve(items.size());
  for (const std::filesystem::path& item : items) {
    TL_ASSIGN(std::string text, path_json_text(item));
    item_texts.push_back(std::move(text));
  }
  TL_ASSIGN(const std::optional<std::string> lists_text, optional_path_text(lists));
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("ticket", ticket)
      .field("local", local_text)
      .field("to", to_text)
      .field("items", item_texts)
      .field("skip", skip)
      .field("max_rate_bps", max_rate_bps)
      .field("lanes", lanes)
      .field("transport", transport)
      .field("continuing", continuing)
      .field("carried_bps", carried_bps)
      .field("hold", hold)
      .field("lists", lists_text)
      .end_object();
  return out;
}

void json_fields(json::Fields& f, Outcome& o) {
  f.name("Outcome");
  f.required("ok", o.ok);
  f.optional("verified", o.verified);
  f.optional("blake3", o.blake3);
  f.required("bytes", o.bytes);
  f.required("resumed_bytes", o.resumed_bytes);
  // A line without this count still reads as an outcome.
  f.defaulted("reused_bytes", o.reused_bytes);
  f.required("seconds", o.seconds);
  f.optional("error", o.error);
  f.required("no_answer", o.no_answer);
}

Result<Outcome> Outcome::read(std::string_view line) {
  Outcome o;
  TL_TRY(json::read(line, o));
  return o;
}

std::string Outcome::line() const {
  std::string out;
  if (std::isfinite(seconds)) {
    out = json::to_text(*this);
  } else {
    // JSON has no such number; written as null the whole outcome would not read back.
    Outcome finite = *this;
    finite.seconds = 0;
    out = json::to_text(finite);
  }
  out.push_back('\n');
  return out;
}

// The lock is shared by all outcomes of the process, which keeps lines written by several threads
// from mixing.
int Outcome::write(int fd) const {
  static std::mutex output_lock;
  const std::string text = line();
  {
    const std::lock_guard<std::mutex> hold(output_lock);
    // Nothing is to be done when the parent has gone; the status still follows ok.
    (void)write_all(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  return exit_status(*this);
}

Outcome failure_outcome(std::string error) {
  Outcome o;
  o.error = std::move(error);
  return o;
}

// Given a note line and then an outcome line, the note fails to parse and the second line is
// returned. Invalid UTF-8 anywhere in the output gives nothing, even if one line is good.
std::optional<Outcome> find_outcome(std::string_view output) {
  if (!json::valid_utf8(output)) return std::nullopt;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // Without a newline left, end + 1 would wrap to 0 and the same text would be tried forever.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    Result<Outcome> o = Outcome::read(line);
    if (o.ok()) return std::move(o).value();
  }
  return std::nullopt;
}

}  // namespace tarlume
