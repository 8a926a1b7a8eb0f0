// Records that several ticket requests share: a file of an HTTPS download, a chosen file
// of a send, a file planned for a send (and its JSON list), and the progress of a long
// job the server runs on its copy of a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/json_fields.h"

namespace tarlume {

// One file of an HTTPS download, with its safe local target.
struct DownloadItem {
  std::optional<int64_t> modified;  // nanoseconds since the Unix epoch, as listed
  std::string path;                 // as listed; sent back to name the file
  std::filesystem::path target;     // where the finished file is to stand
  uint64_t bytes = 0;
  bool operator==(const DownloadItem&) const = default;
};

// One file of a send: its path inside what is sent (first part = the name of a chosen
// local path) and the file on this computer.
struct ChosenFile {
  std::string path;
  std::filesystem::path local;
  bool operator==(const ChosenFile&) const = default;
};

// How far the server has got with a long job on its copy of a file: {"done", "total"},
// each 0 when absent.
struct Checking {
  uint64_t done = 0;
  uint64_t total = 0;
  bool operator==(const Checking&) const = default;
};
void json_fields(json::Fields& f, Checking& c);

// One file planned for a send: its path inside the send ("/" between folders) and its
// size in bytes.
struct PlannedFile {
  std::string path;
  uint64_t size = 0;
  bool operator==(const PlannedFile&) const = default;
};
// The stored form, an element of a job's "files": "path" and "size", both required;
// errors name "struct PlannedFile". Fails: the reader's texts. Thread: any.
void json_fields(json::Fields& f, PlannedFile& p);

// [{"path":..., "bytes":...}, ...], one object per file in list order: the files of a
// receive ticket and of a clash question.
// Fails: never. Thread: any.
json::Value ticket_files_json(std::span<const PlannedFile> files);

}  // namespace tarlume
