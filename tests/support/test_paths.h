// Where a test program finds the tests' data folder and the programs the build makes
// beside it (the test peer, the desktop program): from the environment CTest gives each
// test, else from the build tree the running program sits in. No absolute path goes into
// a compile line, so a second checkout's build compiles to the same cached objects.
#pragma once

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarlume::test {

namespace test_paths_detail {

inline std::optional<std::string> env_text(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The build folder around the running program: the nearest folder above it that
// holds a CMakeCache.txt. Empty when there is none.
inline const std::filesystem::path& build_root() {
  static const std::filesystem::path root = [] {
    std::error_code ec;
    std::filesystem::path at = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !ec && !at.empty(); at = at.parent_path()) {
      if (std::filesystem::exists(at / "CMakeCache.txt", ec)) return at;
      if (at == at.root_path()) break;
    }
    return std::filesystem::path();
  }();
  return root;
}

// The source folder the build folder was configured from, as CMakeCache.txt records it.
inline std::string source_root() {
  std::ifstream in(build_root() / "CMakeCache.txt");
  constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kKey)) return line.substr(kKey.size());
  }
  return {};
}

// The first executable file named `name` in the build folder, outside CMake's own.
inline std::optional<std::filesystem::path> find_in_build(std::string_view name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (build_root().empty()) return std::nullopt;
  fs::recursive_directory_iterator it(build_root(), fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && it->path().filename() == "CMakeFiles") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename() == name && it->is_regular_file(ec) && ::access(it->path().c_str(), X_OK) == 0) {
      return it->path();
    }
  }
  return std::nullopt;
}

}  // namespace test_paths_detail

// The tests' data folder (tests/data of the source tree): $TARLUME_TEST_DATA, else the
// one of the source the surrounding build folder was configured from.
// Fails: never (empty when neither is there; the reads below it then fail). Thread: any.
inline std::string data_dir() {
  if (std::optional<std::string> v = test_paths_detail::env_text("TARLUME_TEST_DATA")) return *v;
  static const std::string found = [] {
    const std::string source = test_paths_detail::source_root();
    return source.empty() ? std::string() : source + "/tests/data";
  }();
  return found;
}

// The program `name` that the build makes (e.g. "tarlume-test-peer"):
// $TARLUME_PROGRAM_<NAME> (upper case, '-' as '_'), else the executable of that name in
// the build folder around the running program.
// Fails: never (`name` itself when it is nowhere, so that running it names what is
// missing). Thread: any.
inline std::string program_path(std::string_view name) {
  std::string var = "TARLUME_PROGRAM_";
  for (const char c : name) var += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (std::optional<std::string> v = test_paths_detail::env_text(var)) return *v;
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> found;
  const std::lock_guard lock(mutex);
  if (auto it = found.find(name); it != found.end()) return it->second;
  const std::optional<std::filesystem::path> p = test_paths_detail::find_in_build(name);
  return found.emplace(std::string(name), p ? p->string() : std::string(name)).first->second;
}

// Where tests keep what a person looks at after a run (screenshots), in the folder
// `kind` ("window"): $TARLUME_ARTIFACTS/<kind>, else build/artifacts/<kind> of the
// source the surrounding build folder was configured from (the page's tests use the
// same root). The folder is made.
// Fails: never (a folder that cannot be made fails the write into it). Thread: any.
inline std::filesystem::path artifacts_dir(std::string_view kind) {
  std::filesystem::path root;
  if (std::optional<std::string> v = test_paths_detail::env_text("TARLUME_ARTIFACTS")) {
    root = *v;
  } else {
    const std::string source = test_paths_detail::source_root();
    root = std::filesystem::path(source.empty() ? "." : source) / "build" / "artifacts";
  }
  std::filesystem::path dir = root / kind;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace tarlume::test
