// Replaces files whole, so that a crash or a planted link never leaves half a file: a
// fresh private file in place of whatever was there, a small file's content swapped in
// by one rename, and a rename resolved through handles of the two folders.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tarlume {

// Removes whatever is at `path` (failures ignored), then creates a new file there for
// reading and writing with mode 0600, close-on-exec, failing rather than following a
// link or opening something that appeared meanwhile. A relative `path` is looked up
// from the folder handle `dir`. Fails with the creation's OS error. Any thread.
Result<UniqueFd> create_fresh_file(const std::filesystem::path& path, int dir = AT_FDCWD);

// Replaces the state file at `path` (relative ones from the folder handle `dir`) with
// `bytes` in one rename: writes "<path>.tmp", flushes it to stable storage and renames
// it over `path`. Fails with the OS error of the step that failed; the old file is
// then untouched, and a ".tmp" left behind is replaced by the next attempt. Any
// thread, one writer per path.
Status write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes, int dir = AT_FDCWD);
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, int dir = AT_FDCWD);

// Replaces the file at `path` with `bytes` when other threads or processes may replace
// it at the same time: writes a temporary file of this call's own beside it
// ("<name>.tmp.<pid>.<n>", created exclusively with `mode` before the umask), flushes it
// and renames it over `path`. Readers see one whole version; the last rename wins. The
// temporary file is removed when a step fails. Fails with the OS error of the step that
// failed, after the phrase "writing <temporary path>" or "replacing <path>". Any thread,
// any number of writers.
Status write_file_replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Replaces the file at `path` with `bytes` through the temporary file `tmp` of the
// caller's choosing (same folder): `tmp` is created or truncated with `mode` before the
// umask, without following a link, written, flushed to stable storage and renamed over
// `path`, so the file is the old one or the new one, never a mix. The temporary file is
// removed when a step fails. One writer per `tmp` at a time: two would share the file.
// Fails with the OS error of the step that failed, after the phrase "writing <tmp>" or
// "replacing <path>". Any thread.
Status write_file_through(const std::filesystem::path& path, const std::filesystem::path& tmp,
                          std::string_view bytes, mode_t mode);

// Flushes the folder at `path` to stable storage, so that a rename made in it lasts
// through a power loss. Fails with "flushing <path>" and the OS error of the open or
// the fsync. Any thread.
Status flush_folder(const std::filesystem::path& path);

// Renames `from` onto `to` relative to handles of their two folders (one handle when
// they are the same folder), so nothing else in either path is looked up again; an
// existing file at `to` is replaced. Fails with the invalid-input errors "rename source
// has no name", "rename destination has no name" or "path contains NUL", or the
// operating system's error of opening a folder or of the rename. Any thread.
Status rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarlume
