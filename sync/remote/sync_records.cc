/*
 * Maps the sync server's JSON records to structs and back. Each json_fields lists a record's keys
 * once, and the JSON reader and writer both work from that list; a page's list leads on to those
 * of its entries. The read functions fill a fresh record from a whole body, so one bad entry fails
 * the whole page.
 */
#include "sync/remote/sync_records.h"

#include "base/json.h"

namespace tarlume {

void json_fields(json::Fields& f, ServerUsage& u) {
  f.name("ServerUsage");
  f.required("used", u.used);
  f.optional("limit", u.limit);
  f.optional("remaining", u.remaining);
}

void json_fields(json::Fields& f, ServerFileEntry& e) {
  f.name("ServerFileEntry");
  f.required("path", e.path);
  f.required("kind", e.kind);
  f.required("size", e.size);
  // The quoted keys are the server's spelling, not the member's: a mistyped optional key would
  // silently read as none, a mistyped required one would fail every listing.
  f.optional("modifiedUnix", e.modified_unix);
  f.optional("version", e.version);
  f.optional("blake3", e.blake3);
}

void json_fields(json::Fields& f, ServerListPage& p) {
  f.name("ServerListPage");
  f.required("rootId", p.root_id);
  f.required("entries", p.entries);
  f.optional("next", p.next);
  f.required("headSeq", p.head_seq);
  f.optional("usage", p.usage);
}

void json_fields(json::Fields& f, ServerChange& c) {
  f.name("ServerChange");
  f.required("seq", c.seq);
  f.required("rootId", c.root_id);
  f.required("path", c.path);
  f.required("eventKind", c.event_kind);
  f.required("createdAt", c.created_at);
  f.optional("oldPath", c.old_path);
  f.optional("checksum", c.checksum);
  f.optional("actorDeviceId", c.actor_device_id);
  f.optional("mtimeUnix", c.mtime_unix);
  // Signed, unlike a listing entry's size: -1 reads here but fails a ServerListPage.
  f.optional("size", c.size);
}

void json_fields(json::Fields& f, ChangesPage& p) {
  f.name("ChangesPage");
  f.required("changes", p.changes);
  f.required("headSeq", p.head_seq);
  f.required("resetRequired", p.reset_required);
  f.required("minSeq", p.min_seq);
}

void json_fields(json::Fields& f, ChecksumJobInfo& j) {
  f.name("ChecksumJobInfo");
  f.required("id", j.id);
  f.required("rootId", j.root_id);
  f.required("folderPath", j.folder_path);
  f.required("status", j.status);
  f.required("filesTotal", j.files_total);
  f.required("filesDone", j.files_done);
  f.required("bytesTotal", j.bytes_total);
  f.required("bytesDone", j.bytes_done);
  f.optional("error", j.error);
}

Result<ServerListPage> read_list_page(std::string_view body) {
  ServerListPage page;
  // On failure this returns at once, so a half-filled page never reaches the caller.
  TL_TRY(json::read(body, page));
  return page;
}

Result<ChangesPage> read_changes_page(std::string_view body) {
  ChangesPage page;
  TL_TRY(json::read(body, page));
  return page;
}

Result<ChecksumJobInfo> read_checksum_job(std::string_view body) {
  ChecksumJobInfo job;
  TL_TRY(json::read(body, job));
  return job;
}

std::string server_usage_json(const ServerUsage& usage) { return json::to_text(usage); }

int64_t read_op_head_seq(std::string_view body) {
  Result<json::Value> v = json::parse(body);
  if (!v.ok()) return 0;
  const json::Value* head = v->find("headSeq");
  if (head == nullptr) return 0;
  const json::Value::Kind k = head->kind();
  // Tested before the conversion so that a fraction or a text gives 0 and is not converted.
  // 9223372036854775808 passes as Unsigned but exceeds the signed range, so value_or makes it 0; a
  // caller cannot tell that from a real position 0.
  if (k != json::Value::Kind::Unsigned && k != json::Value::Kind::Signed) return 0;
  return head->as_i64().value_or(0);
}

}  // namespace tarlume
