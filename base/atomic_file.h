// The one way files are saved whole and put in place, so that a crash or a planted link
// never leaves half a file: a fresh private file in place of whatever was there, a
// file's content swapped in by one rename, and a rename resolved through folder handles.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tarlume {

// Removes whatever is at `path` (failures ignored), then creates a new file there for
// reading and writing with mode 0600, close-on-exec, failing rather than following a
// link or opening something that appeared meanwhile. A relative `path` is looked up
// from the folder handle `dir`. Fails with the creation's OS error. Any thread.
Result<UniqueFd> create_fresh_file(const std::filesystem::path& path, int dir = AT_FDCWD);

// How save_file saves. The temporary file always lies in the file's own folder, is
// created fresh (a link or file in its place is removed, never followed) and is removed
// again when a step fails.
struct SaveOptions {
  mode_t mode = 0600;  // of the new file, before the umask
  int dir = AT_FDCWD;  // the folder handle that a relative path is looked up from
  // The temporary's name in the file's folder; empty: "<name>.tmp". A saver whose folder
  // is listed by others names a hidden one (".settings.json.tmp").
  std::string tmp_name{};
  // Other threads or processes may save the same file at once: the temporary is the
  // call's own ("<name>.tmp.<pid>.<n>"), so two saves never mix in one; the last
  // rename wins.
  bool concurrent = false;
  // The folder is made first, private to the user (make_private_folder): for files that
  // hold local paths, names and hosts. Only with dir AT_FDCWD.
  bool private_folder = false;
  // The folder is flushed after the rename, so that the new name lasts through a power
  // loss. Off only for records rewritten often whose older version is still sound.
  bool flush_folder = true;
};

// Makes the file at `path` private before another library opens it by name (SQLite
// makes its files 0644 under umask 022): a missing file is created empty with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600 when `create` holds (left missing otherwise);
// an existing one is opened without following a link and, when it is the effective
// user's and open to others, set to 0600 through that descriptor. A file that another
// process creates at the same moment is taken as existing. Both opens go through the
// save fault seam (kOpen).
// Fails with ELOOP for a link at `path`, "not a regular file" (EEXIST) for anything else
// that is not a file, or the OS error of the open or the fchmod. Thread: any.
Status make_private_file(const std::filesystem::path& path, bool create);

// Replaces the file at `path` (relative ones from options.dir) with `bytes` whole: the
// bytes written to a temporary beside it, flushed to stable storage, renamed over
// `path` in one step, then the folder flushed. A reader sees the old file or the new,
// never a mix; after a failure before the rename the old file is untouched and no
// temporary is left. Every step goes through the save fault seam (base/save_faults).
// Fails: with the OS error of the step that failed after "writing <temporary>" (its
// creation, the write, the flush), "replacing <path>" (the rename) or "flushing
// <folder>" (the folder's open or flush; the file is then already replaced), or with
// make_private_folder's failures. Thread: any; one writer per path and temporary
// unless options.concurrent.
Status save_file(const std::filesystem::path& path, std::span<const uint8_t> bytes, const SaveOptions& options = {});
Status save_file(const std::filesystem::path& path, std::string_view bytes, const SaveOptions& options = {});

// Flushes the folder at `path` to stable storage, so that a rename made in it lasts
// through a power loss. Fails with "flushing <path>" and the OS error of the open or
// the fsync. Thread: any.
Status flush_folder(const std::filesystem::path& path);

// Renames `from` onto `to` relative to handles of their two folders (one handle when
// they are the same folder), so nothing else in either path is looked up again; an
// existing file at `to` is replaced. Fails with the invalid-input errors "rename source
// has no name", "rename destination has no name" or "path contains NUL", or the
// operating system's error of opening a folder or of the rename. Thread: any.
Status rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts the finished file `from_name` of the folder handle `from_dir` in place as
// `to_name` of `to_dir` (renameat2 with `flags`, such as RENAME_NOREPLACE; 0 replaces an
// existing file), through the save fault seam: the final placement of a part file.
// Fails with the OS error of the rename, unchanged. Thread: any.
Status place_file_at(int from_dir, const char* from_name, int to_dir, const char* to_name, unsigned flags = 0);

// Renames `from_name` of `from_dir` to `to_name` of `to_dir` only while nothing is at
// the new name, through the save fault seam, without following a link in either name.
// Where the file system has no RENAME_NOREPLACE a file (or link) is linked to the new
// name and then unlinked from the old, which fails on a taken name as well; a folder is
// renamed after a look that finds the name free. Fails with EEXIST for a taken name,
// else the OS error of the rename. Thread: any.
Status rename_no_replace(int from_dir, const char* from_name, int to_dir, const char* to_name);

}  // namespace tarlume
