/*
 * Clears away what an interrupted download left on disk, guided by the job's ticket. For a set,
 * clean_partial_files goes through clean_set_download, which removes names relative to a handle on
 * the set's folder; for a single file it unlinks three computed paths. Results of the removals are
 * ignored, so a name that is already gone stops nothing.
 */
#include "desktop/jobs/partial_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/dir_handle.h"
#include "desktop/jobs/job_scheduler.h"
#include "engine/disk/part_file.h"
#include "engine/tree/tree_list.h"

namespace tarlume {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOnePartSuffix = ".tarlume-part";
constexpr std::string_view kOneResumeSuffix = ".tarlume-part.resume";
constexpr std::string_view kSetPartFolder = ".tarlume-part";
constexpr std::string_view kSetResumeFile = ".tarlume-part.resume";

// Removes the listed file `rel` below `root` when it is still a regular file: each
// folder on the way is opened without following a link, so a folder swapped for a link
// since the listing leads nowhere.
void remove_listed_file(int root, std::string_view rel) {
  // `held` owns the folder reached so far and `dir` only borrows its number, so `held` must live
  // until the unlink. For "a/b/.x.tarlume-part" the loop opens a, then b below a, and leaves
  // ".x.tarlume-part" as the name.
  UniqueFd held;
  int dir = root;
  size_t start = 0;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', start)) {
    Result<UniqueFd> sub = open_dir_at(dir, rel.substr(start, slash - start));
    if (!sub) return;
    held = std::move(sub).value();
    dir = held.get();
    start = slash + 1;
  }
  const std::string name(rel.substr(start));
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::unlinkat(dir, name.c_str(), 0);
}

void clean_set_download(const fs::path& folder) {
  Result<TreeRoot> root = open_dir_handle(folder);
  if (!root) return;
  const int dir = root->handle.get();
  (void)remove_tree_at(dir, kSetPartFolder);
  (void)::unlinkat(dir, std::string(kSetResumeFile).c_str(), 0);
  std::vector<std::string> files;
  tree_collect_files(folder, "", files);
  for (const std::string& rel : files) {
    const size_t slash = rel.rfind('/');
    const std::string_view name = std::string_view(rel).substr(slash == std::string::npos ? 0 : slash + 1);
    if (is_set_partial_name(name)) remove_listed_file(dir, rel);
  }
  // Fails on a folder that still holds anything, which is what keeps the user's files.
  (void)::rmdir(folder.c_str());
}

}  // namespace

std::array<fs::path, 3> partial_file_paths(const fs::path& folder, std::string_view name) {
  // When part_path_for cannot name the file, the path is spelled out here instead, so the caller
  // still gets three paths to try.
  Result<fs::path> named = part_path_for(folder / fs::path(std::string(name)));
  std::string one_part = ".";
  one_part += name;
  one_part += kOnePartSuffix;
  const fs::path part = named ? std::move(named).value() : folder / one_part;
  return {part, resume_path_for(part), seed_path_for(part)};
}

bool is_set_partial_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  return (name.size() >= kOnePartSuffix.size() && name.ends_with(kOnePartSuffix)) ||
         (name.size() >= kOneResumeSuffix.size() && name.ends_with(kOneResumeSuffix));
}

void clean_partial_files(Job& job) {
  const fs::path set_folder = job.local / job.ticket.file_name;
  if (job.ticket.set) {
    // The held folder has to go before clean_set_download runs, because the rmdir that ends it
    // succeeds only on an empty folder.
    if (Result<TreeRoot> root = open_dir_handle(set_folder)) (void)remove_tree_at(root->handle.get(), kHeldFolderName);
    job.clashes.clear();
  }
  if (job.ticket.direction == "download") {
    if (job.ticket.set) {
      clean_set_download(set_folder);
    } else {
      for (const fs::path& path : partial_file_paths(job.local, job.ticket.file_name)) (void)::unlink(path.c_str());
    }
  }
  // Reset for either direction and whether or not the removals worked.
  job.driven.done = 0;
}

}  // namespace tarlume
