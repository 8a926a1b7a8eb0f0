// The whole-file save of the JSON files of the configuration folder (settings.json,
// transfers.json, checksums.json): the text built in memory, written to
// ".<name>.tmp" with mode 0600, flushed, renamed over the file, and the folder flushed,
// so that a power loss leaves the old file or the new one, never an empty one. The
// folder is made private: the files hold local paths, names and hosts.
//
// A failed save is never the caller's failure: it writes one line to standard error,
// "tarlume-desktop: could not save <name>: <text>", and the state in memory keeps the
// change for the next save, which writes everything again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_write.h"
#include "base/result.h"

namespace tarlume {

// Writes `text` as the file `name` of `config_dir` (Algorithms above). When the loader
// marked the file as unreadable (below), the old file is first renamed once to
// "<name>.unreadable", replacing an older one, so the first save of a run never writes
// over a file it could not read.
// Fails: with the text of the step that failed: the folder's creation
// (make_config_folder's failures), "setting aside <path>", "writing <tmp>",
// "replacing <path>" or "flushing <folder>", each with the system's text. Thread: any,
// one saver per file name at a time (the callers hold the AppState lock).
Status write_store_text(const std::filesystem::path& config_dir, std::string_view name, std::string_view text);

// The save itself: nothing without a configuration folder; else `text` (or the failure
// that building it gave) through write_store_text, a failure written to standard
// error as the line above. Fails: never. Thread: as write_store_text.
void save_store_text(const std::optional<std::filesystem::path>& config_dir, std::string_view name,
                     const Result<std::string>& text);

// Writes the line above for a save that failed; nothing for one that did not.
// Fails: never. Thread: any.
void report_store_save(std::string_view name, const Status& saved);

// Saves anything the JSON writer writes, pretty-printed, built in `buffer` (cleared
// first): a caller that keeps its buffer between saves of a large store builds the
// text in pages already in memory. A path in it that is not UTF-8 fails the save with
// "path contains invalid UTF-8 characters" and writes nothing. Fails: never.
// Thread: as write_store_text.
template <class T>
void save_store_file(const std::optional<std::filesystem::path>& config_dir, std::string_view name, const T& value,
                     std::string& buffer) {
  if (!config_dir) return;
  buffer.clear();
  const Status built = json::append_text(buffer, value, json::Style::Pretty);
  report_store_save(name, built.ok() ? write_store_text(*config_dir, name, buffer) : built);
}

template <class T>
void save_store_file(const std::optional<std::filesystem::path>& config_dir, std::string_view name, const T& value) {
  std::string text;
  text.reserve(128);
  save_store_file(config_dir, name, value, text);
}

// Called by a loader that found the file `name` of `config_dir` present but could not
// read it whole (not for a missing one): the next save of that file sets it aside
// first. Fails: never. Thread: any.
void mark_store_file_unreadable(const std::filesystem::path& config_dir, std::string_view name);

}  // namespace tarlume
