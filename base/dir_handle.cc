#include "base/dir_handle.h"

#include <fcntl.h>

#include <cerrno>

namespace tarlume {

Result<TreeRoot> open_dir_handle(const std::filesystem::path& path) {
  // open() would silently stop at the NUL and open some other folder.
  if (path.native().find('\0') != std::string::npos) return Error::os(EINVAL, "path contains NUL");
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::last_os();
  return TreeRoot{path, UniqueFd(fd)};
}

}  // namespace tarlume
