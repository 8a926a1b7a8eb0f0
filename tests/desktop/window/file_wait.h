// Waits for files the program writes in the test's home: a file moved into place, and
// a file whose text comes to meet a test's condition. Each watches the file's folder
// through inotify, a bounded number of changes, each wait bounded by kWindowWaitMs.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/unique_fd.h"
#include "tests/desktop/window/window_fixture.h"

namespace tarlume::test {

// The whole text of `path`, "" when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text of `path` once `holds` accepts it (checked now and after each write or move
// in its folder), "" when that never comes.
inline std::string wait_file_until(const std::filesystem::path& path,
                                   const std::function<bool(const std::string&)>& holds) {
  UniqueFd watch(inotify_init1(IN_CLOEXEC));
  if (!watch.valid() || inotify_add_watch(watch.get(), path.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    return {};
  }
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      std::string text = file_text(path);
      if (holds(text)) return text;
    }
    pollfd p{watch.get(), POLLIN, 0};
    if (::poll(&p, 1, kWindowWaitMs) <= 0) return {};
    char events[4096];
    if (::read(watch.get(), events, sizeof events) <= 0) return {};
  }
  return {};
}

// The text of `path` once it has been moved into place (the recorders write a temporary
// file and rename it).
inline std::string wait_file(const std::filesystem::path& path) {
  return wait_file_until(path, [](const std::string&) { return true; });
}

}  // namespace tarlume::test
