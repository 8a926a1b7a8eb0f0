/*
 * Turns a SyncReport into a single JSON string by walking its structs from the outside in. The
 * top-level function opens the object and hands one writer down, so the bytes appear in exactly
 * the order of the calls. Each helper opens and closes its own object, which leaves its caller to
 * write the key or open the array that the object belongs to. Reordering calls changes the posted
 * text.
 */
#include "sync/remote/sync_report.h"

#include "base/json_write.h"

namespace tarlume {
namespace {

template <class T>
void maybe(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  // Tests presence, not the value: an eta_secs of 0 is still written as "etaSecs":0, and an empty
  // string as "". Only an unset optional drops its key.
  if (v) w.field(key, *v);
}

void write_folder(json::Writer& w, const SyncReportFolder& f) {
  w.begin_object();
  w.field("rootId", f.root_id).field("path", f.path).field("name", f.name).field("direction", f.direction);
  maybe(w, "localPath", f.local_path);
  w.field("state", f.state).field("waitingFiles", f.waiting_files).field("waitingBytes", f.waiting_bytes);
  maybe(w, "lastCheckedAt", f.last_checked_at);
  w.field("attentionCount", f.attention_count);
  w.end_object();
}

void write_problem(json::Writer& w, const SyncReportProblem& p) {
  w.begin_object();
  w.field("kind", p.kind).field("severity", p.severity).field("sentence", p.sentence).field("count", p.count);
  w.field("rootId", p.root_id).field("path", p.path).field("files", p.files);
  w.end_object();
}

void write_event(json::Writer& w, const SyncReportEvent& e) {
  w.begin_object();
  w.field("rootId", e.root_id).field("path", e.path).field("action", e.action).field("size", e.size);
  maybe(w, "checksum", e.checksum);
  maybe(w, "detail", e.detail);
  w.end_object();
}

void write_status(json::Writer& w, const SyncReportStatus& s) {
  w.begin_object();
  w.field("paused", s.paused).field("waitingFiles", s.waiting_files).field("waitingBytes", s.waiting_bytes);
  w.field("speedBps", s.speed_bps);
  maybe(w, "etaSecs", s.eta_secs);
  w.field("attentionCount", s.attention_count);
  maybe(w, "lastCheckedAt", s.last_checked_at);
  // The array is opened even when there are no folders, giving "folders":[], so this key is
  // present in every report; "problems" below works the same way.
  w.key("folders").begin_array();
  for (const SyncReportFolder& f : s.folders) write_folder(w, f);
  w.end_array();
  w.field("waitingReceiveBytes", s.waiting_receive_bytes).field("waitingSendBytes", s.waiting_send_bytes);
  maybe(w, "doing", s.doing);
  w.key("problems").begin_array();
  for (const SyncReportProblem& p : s.problems) write_problem(w, p);
  w.end_array();
  w.end_object();
}

}  // namespace

std::string sync_report_json(const SyncReport& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // write_status starts with its own begin_object, so this key must come directly before it.
  w.key("status");
  write_status(w, r.status);
  w.field("clientVersion", r.client_version).field("filesSent", r.files_sent).field("bytesSent", r.bytes_sent);
  w.field("filesReceived", r.files_received).field("bytesReceived", r.bytes_received);
  w.key("events").begin_array();
  for (const SyncReportEvent& e : r.events) write_event(w, e);
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace tarlume
