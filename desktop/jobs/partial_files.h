// Names and removes what an unfinished download left behind: the three hidden files of
// a one-file download, and the part, resume and held files of a set, never anything of
// the user's and never through a link the user keeps inside the set's folder.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "desktop/jobs/job_record.h"

namespace tarlume {

// The part file, its resume record and its delta seed of a one-file download of `name`
// into `folder`, in that order: "." + name + ".tarlume-part", then ".resume" and ".seed"
// appended; the names engine/disk/part_file.h gives wherever it can name the file.
// Fails: never. Thread: any.
std::array<std::filesystem::path, 3> partial_file_paths(const std::filesystem::path& folder, std::string_view name);

// Whether a file's own name is a set's per-file part file or resume record: it begins
// with "." and is at least 13 bytes ending ".tarlume-part" or at least 20 bytes ending
// ".tarlume-part.resume". Fails: never. Thread: any.
bool is_set_partial_name(std::string_view name);

// Removes what the job's unfinished download left: for a set, ".tarlume-held" (and the
// job's clashes), ".tarlume-part", ".tarlume-part.resume" and every per-file part file
// and resume record beneath the set's folder, then the folder itself when empty; for one
// file, the three files of partial_file_paths. An upload removes nothing. Then "done"
// is 0. Every removal ignores its failure, a missing file or folder included; a listed
// name is removed only while it is still a regular file, looked up through folder
// handles that never follow a link.
// Fails: never. Thread: any, holding the AppState lock.
void clean_partial_files(Job& job);

}  // namespace tarlume
