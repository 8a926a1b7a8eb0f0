/*
 * Names the JSON fields of the shared ticket records and builds the JSON list of planned files.
 */
#include "receive/api/ticket_types.h"

namespace tarlume {

void json_fields(json::Fields& f, Checking& c) {
  f.name("Checking");
  f.defaulted("done", c.done);
  f.defaulted("total", c.total);
}

void json_fields(json::Fields& f, PlannedFile& p) {
  f.name("PlannedFile");
  f.required("path", p.path);
  f.required("size", p.size);
}

json::Value ticket_files_json(std::span<const PlannedFile> files) {
  json::Value::Array out;
  out.reserve(files.size());
  for (const PlannedFile& file : files) {
    // The size goes out as "bytes" here, while the stored record reads it as "size".
    out.emplace_back(json::Value::Object{{"path", json::Value(file.path)}, {"bytes", json::Value(file.size)}});
  }
  return json::Value(std::move(out));
}

}  // namespace tarlume
