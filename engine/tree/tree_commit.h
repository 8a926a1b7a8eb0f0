// Puts a received folder in place: makes its files durable, moves files without ever
// losing the one already at the destination, merges a part folder into an existing
// folder (diverting taken names to a hold folder) through folder handles, so that no
// link planted in the destination is followed, and gives files and folders the modes of
// the index.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/dir_handle.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "engine/tree/packed_tree.h"

namespace tarlume {

// Above this many files (empty ones included) the finish thread syncs the whole file
// system once instead of each file.
inline constexpr std::size_t SYNCFS_FILE_COUNT = 64;

// Opens `path` relative to the folder handle `dir`, close-on-exec and without following
// a final link: read-only, or with `create` for reading and writing, created with
// `mode & 0777` when missing. The new file takes over the descriptor number already in
// `slot`, so one number serves a whole walk; an empty slot takes the new one.
// Fails with the invalid-input error "path contains NUL" or the operating system's
// error. Any thread, one slot per thread.
Status open_at_slot(int dir, std::string_view path, bool create, mode_t mode, UniqueFd& slot);

// Whether a tree of `file_count` files is made durable by one syncfs on its part folder
// rather than file by file: only with the folder open (kernels from 5.8 on, where
// syncfs reports write-back errors) and above SYNCFS_FILE_COUNT files. Cannot fail;
// any thread.
bool tree_sync_whole_fs(std::size_t file_count, bool part_dir_open);

// Flushes the tree's files to stable storage: one syncfs on `part_dir` when
// tree_sync_whole_fs says so, else one fsync per file with bytes, in index order,
// through one reused descriptor (folders and empty files are not synced). Fails with
// "fsync failed" over the system's error, or with open_at_slot's failure for a file
// that cannot be opened. The finish thread.
Status tree_sync(const PackedTree& tree, UniqueFd part_dir);

// Moves the file at `from` to `to`, replacing a file at `to` in the same rename. Across
// file systems it copies (in-kernel where it can) to a temporary name beside `to` with
// the permission bits of `from`, flushes it, renames it over `to` and then removes
// `from`; a copy that fails removes the temporary file and leaves both files as they
// were. Fails with "cannot move <from> to <to>" over the rename's or the copy's failure
// (a source that is not a regular file: "the source path is neither a regular file nor
// a symlink to a regular file"), or with the operating system's error of removing
// `from` after a copy (the copy at `to` stays). Any thread.
Status file_move(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves everything inside `source` into `dest` (created when missing, with its missing
// parents), folder by folder, walking both from folder handles and never following a
// link in either: a file replaces the one of its name at the destination, or, with
// `hold`, goes to the same relative path below `hold` when the destination name is
// taken. A folder whose destination name is taken by anything but a folder (a link
// included) is a taken name: with `hold` the whole folder goes below `hold`, without it
// nothing is moved at all. Folders made here get the default mode (0777 under the
// umask). Names of state files (is_engine_state_name) stay in `source`. A link inside
// `source` is moved as a link.
// Fails, before anything is moved, with "cannot merge into <folder>: not a folder"
// (ENOTDIR) for a taken folder name without `hold`, or "cannot move <file> to <folder>"
// over EISDIR for a file whose destination is a folder; then with the first failure of
// making or opening a folder, reading `source`, or moving a file (as file_move); what
// was moved stays moved. Any thread.
Status merge_into_folder(const std::filesystem::path& source, const std::filesystem::path& dest,
                         const std::optional<std::filesystem::path>& hold);

// Puts the laid-out part folder `part` (its path and the handle kept since it was made)
// at `target`. First checks that the part folder is still the one made and laid out:
// its path and the tree's root are the folder of `part.handle`. Then either renames it
// onto a missing target (relative to the handle of the folder holding it), or merges
// what is in it into an existing target folder as merge_into_folder does, walking from
// `part.handle` and a handle on the target opened without following a link. Entries
// named as state files never reach the target, and the saved index goes with the part
// folder, only once everything else is in place.
// Modes, under the file-creation mask read once per call: every file gets its index
// mode & 0777 & ~umask before the move; on a new target every folder of the tree then
// gets the same, deepest first, so that a read-only folder is filled before it is
// closed, and the top folder keeps its 0700; folders a merge makes get the default
// mode and folders already at the target keep theirs. With `made_here` (every file
// with bytes was created in this part folder by packed_write_files of this process,
// none taken over from an earlier attempt), a file created with its final mode is not
// set again: one file of each listed mode is looked at to tell. Without a tree (an
// empty payload was never laid out) only the move happens. Failures to set a mode are
// ignored.
// Fails with "part folder <part> was replaced" when the checks fail (nothing is
// moved), "cannot rename <part> to <target>" over the rename's failure,
// "cannot merge into <target>: not a folder" (ENOTDIR) when a link or a file is at the
// target, or with merge_into_folder's failures (the part folder then keeps what was not
// moved, the index included). Any thread.
Status tree_place(const PackedTree* tree, const TreeRoot& part, const std::filesystem::path& target,
                  const std::optional<std::filesystem::path>& hold, bool made_here = false);

}  // namespace tarlume
