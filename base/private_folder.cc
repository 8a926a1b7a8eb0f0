#include "base/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/path_text.h"

namespace tarlume {
namespace {

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0777; a folder already there (or a link to one) is fine, also when
// another process makes it between our calls.
Status make_folders(std::string_view path) {
  if (path.empty()) return {};
  const std::string p(path);
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  if (errno != ENOENT) {
    Error e = Error::last_os();
    if (is_folder(p)) return {};
    return e;
  }
  const PathTail tail = path_tail(path);
  if (!tail.parent) return Error::msg("failed to create whole tree");
  TL_TRY(make_folders(*tail.parent));
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  Error e = Error::last_os();
  if (is_folder(p)) return {};
  return e;
}

}  // namespace

Status make_private_folder(const std::filesystem::path& path) {
  // The folder itself first: a parent that is a file then fails with ENOTDIR, as the
  // system says it, and the parents are made only when missing.
  int made = ::mkdir(path.c_str(), 0700);
  if (made != 0 && errno == ENOENT) {
    const PathTail tail = path_tail(path.native());
    if (tail.parent && !tail.parent->empty()) TL_TRY(make_folders(*tail.parent));
    made = ::mkdir(path.c_str(), 0700);
  }
  if (made == 0) return {};
  if (errno != EEXIST) return Error::last_os();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::last_os();
  if (!S_ISDIR(st.st_mode)) return Error::os(EEXIST, "not a private folder");
  if (st.st_uid != ::geteuid()) return Error::os(EACCES, "folder owned by someone else");
  return {};
}

}  // namespace tarlume
