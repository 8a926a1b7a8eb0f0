// Lays a received tree index out in a part folder and puts it in place over a small
// destination full of links, files and folders chosen by the input. Whatever the index
// and the destination, nothing outside the target and the part folder may be created,
// changed or removed, and a placement that succeeds leaves no part folder behind.
//
// Input: one byte of form (bit 0: a receiving folder with a hold folder, else a named
// target; bit 1: the named target exists), kPlants bytes that each plant one entry in
// the destination (kind, name, link text), then the index bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/dir_handle.h"
#include "base/file_io.h"
#include "engine/tree/packed_tree.h"
#include "engine/tree/tree_commit.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kPlants = 8;
// Enough for every shape of tree that matters here, small enough for many runs a second.
constexpr size_t kMaxEntries = 64;
constexpr uint64_t kMaxFileBytes = 64 * 1024;

const char* const kPlantNames[] = {"a", "b", "a/b", "a/c", "b/a", "a/b/c", ".tarlume-held", "x.tarlume-part"};

// The folder every run works in, removed when the fuzzer exits.
struct Scratch {
  Scratch() {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "tarlume-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& scratch() {
  static const Scratch folder;
  return folder.path;
}

bool below(const fs::path& p, const fs::path& folder) {
  const std::string& s = p.native();
  const std::string& f = folder.native();
  return s == f || (s.size() > f.size() && s.compare(0, f.size(), f) == 0 && s[f.size()] == '/');
}

// Every entry below `root` that is not below one of `skip`, never through a link: its
// kind, mode, size, link text and contents.
std::string snapshot(const fs::path& root, const std::vector<fs::path>& skip) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    bool skipped = false;
    for (const fs::path& s : skip) skipped = skipped || below(p, s);
    if (skipped) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) std::abort();
    // A folder's size counts its entries, which the allowed moves change (the part
    // folder leaves its parent on success): only the kind and mode of a folder count.
    const off_t bytes = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    out += p.native() + " " + std::to_string(st.st_mode) + " " + std::to_string(bytes);
    if (S_ISLNK(st.st_mode)) {
      out += " -> " + fs::read_symlink(p, ec).native();
    } else if (S_ISREG(st.st_mode)) {
      out += " = " + tarlume::read_small_file(p.c_str()).value_or("?");
    }
    out += "\n";
  }
  if (ec) std::abort();
  return out;
}

void plant(const fs::path& in, uint8_t recipe, const fs::path& run) {
  const fs::path at = in / kPlantNames[(recipe >> 2) & 7];
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  switch (recipe & 3) {
    case 1:
      fs::create_directory(at, ec);
      break;
    case 2:
      (void)::close(::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      break;
    case 3: {
      const fs::path texts[] = {run / "outside", run / "outside/victim.txt", run, run / "outside/sub", "/nonexistent",
                                in, in / "a", "."};
      (void)::symlink(texts[recipe >> 5].c_str(), at.c_str());
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kPlants) return 0;
  const uint8_t form = data[0];
  const std::span<const uint8_t> plants(data + 1, kPlants);
  const std::span<const uint8_t> index(data + 1 + kPlants, size - 1 - kPlants);

  const fs::path run = scratch() / "run";
  std::error_code ec;
  fs::remove_all(run, ec);
  fs::create_directories(run / "outside/sub", ec);
  fs::create_directories(run / "dest", ec);
  {
    const int fd = ::open((run / "outside/victim.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "private", 7) != 7) std::abort();
    ::close(fd);
  }

  const bool receiving_folder = (form & 1) != 0;
  const fs::path target = receiving_folder ? run / "dest" : run / "dest/t";
  const fs::path part = receiving_folder ? run / "dest/.tarlume-part" : run / "dest/.t.tarlume-part";
  std::optional<fs::path> hold;
  if (receiving_folder) hold = run / "dest/.tarlume-held";
  if (!receiving_folder && (form & 2) != 0) fs::create_directory(target, ec);
  const fs::path planted_in = fs::is_directory(fs::symlink_status(target, ec)) ? target : run / "dest";
  for (const uint8_t recipe : plants) plant(planted_in, recipe, run);
  if (!receiving_folder && (form & 4) != 0 && !fs::exists(fs::symlink_status(target, ec))) {
    (void)::symlink((run / "outside").c_str(), target.c_str());
  }

  if (::mkdir(part.c_str(), 0700) != 0) {
    fs::remove_all(run, ec);
    return 0;
  }
  const std::vector<fs::path> allowed = {target, part};
  const std::string before = snapshot(run, allowed);

  tarlume::Result<tarlume::TreeRoot> root = tarlume::open_dir_handle(part);
  if (!root.ok()) std::abort();
  tarlume::Result<tarlume::PackedTree> tree = tarlume::PackedTree::open(index, part);
  if (tree.ok() && tree->files.size() + tree->folders.size() <= kMaxEntries && tree->total <= kMaxFileBytes) {
    const std::vector<uint8_t> bytes(tree->total, 'r');
    tarlume::OpenFileCache cache;
    const tarlume::Status written = tarlume::packed_write_files(*tree, cache, bytes, 0);
    cache.close();
    if (written.ok()) {
      const tarlume::Status placed = tarlume::tree_place(&*tree, *root, target, hold);
      if (placed.ok() && fs::exists(fs::symlink_status(part, ec))) std::abort();
    }
  }
  if (const std::string after = snapshot(run, allowed); after != before) {
    std::fprintf(stderr, "changed outside the target and the part folder:\nbefore:\n%safter:\n%s", before.c_str(),
                 after.c_str());
    std::abort();
  }
  fs::remove_all(run, ec);
  return 0;
}
