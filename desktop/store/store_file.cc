/*
 * Writes store files whole and keeps a process-wide set of marks that links loading to saving. A
 * loader adds a mark for a file it could not read; write_store_text takes the mark and renames
 * that file before it writes the new one. save_store_text wraps this step and passes its outcome
 * to report_store_save, so its callers see no error.
 */
#include "desktop/store/store_file.h"

#include <stdio.h>

#include <mutex>
#include <set>

#include "base/atomic_file.h"
#include "base/path_text.h"
#include "base/private_folder.h"
#include "base/stderr_write.h"

namespace tarlume {
namespace {

// The files found unreadable at load and not yet set aside, by full path.
struct Unreadable {
  // Guards `files`; it is held only for the insert or erase, not during disk work.
  std::mutex lock;
  std::set<std::filesystem::path> files;
};

Unreadable& unreadable() {
  static Unreadable u;
  return u;
}

// Whether `file` was marked, forgetting the mark: it is set aside at most once.
bool take_mark(const std::filesystem::path& file) {
  Unreadable& u = unreadable();
  const std::lock_guard hold(u.lock);
  return u.files.erase(file) > 0;
}

}  // namespace

void mark_store_file_unreadable(const std::filesystem::path& config_dir, std::string_view name) {
  Unreadable& u = unreadable();
  const std::lock_guard hold(u.lock);
  // The key is the joined path, compared as text, so the loader and the saver must pass the folder
  // in the same spelling for the mark to be found.
  u.files.insert(config_dir / std::string(name));
}

Status write_store_text(const std::filesystem::path& config_dir, std::string_view name, std::string_view text) {
  TL_TRY(make_private_folder(config_dir));
  const std::filesystem::path file = config_dir / std::string(name);
  if (take_mark(file)) {
    const std::filesystem::path aside = config_dir / (std::string(name) + ".unreadable");
    Status set_aside = place_file_at(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str());
    // ENOENT means the marked file has gone since it was loaded, so nothing is left to keep. Any
    // other failure returns before save_file, which would replace the unread contents.
    if (!set_aside.ok() && set_aside.error().os_code() != ENOENT) {
      return std::move(set_aside).error().context("setting aside " + path_text(file));
    }
  }
  return save_file(file, text, {.tmp_name = "." + std::string(name) + ".tmp"});
}

void report_store_save(std::string_view name, const Status& saved) {
  if (saved.ok()) return;
  std::string line = "tarlume-desktop: could not save ";
  line += name;
  line += ": ";
  line += saved.error().text();
  line += '\n';
  (void)stderr_write(line);
}

void save_store_text(const std::optional<std::filesystem::path>& config_dir, std::string_view name,
                     const Result<std::string>& text) {
  if (!config_dir) return;
  // An error from building the text takes the same route as a write error, and nothing is written.
  report_store_save(name, text.ok() ? write_store_text(*config_dir, name, *text) : Status(text.error()));
}

}  // namespace tarlume
