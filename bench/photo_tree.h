// The large folder the window's benchmarks choose: kPhotoFolders folders of
// kPhotosPerFolder small files each, as a camera's import leaves them, in memory-backed
// scratch space.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch.h"

namespace tarlume::bench {

inline constexpr int kPhotoFolders = 100;
inline constexpr int kPhotosPerFolder = 1000;

// Writes the tree at `root` ("day-<d>/img-<f>.jpg", four bytes each).
inline void write_photo_tree(const std::filesystem::path& root) {
  for (int d = 0; d < kPhotoFolders; ++d) {
    const std::filesystem::path folder = root / ("day-" + std::to_string(d));
    std::filesystem::create_directories(folder);
    for (int f = 0; f < kPhotosPerFolder; ++f) {
      std::ofstream(folder / ("img-" + std::to_string(f) + ".jpg"), std::ios::binary) << "jpeg";
    }
  }
}

// A scratch folder in /dev/shm that lasts as long as the program.
inline const std::filesystem::path& photo_scratch() {
  static const test::ScratchDir dir("/dev/shm");
  return dir.path();
}

// The tree as "photos" in photo_scratch(), written at the first call.
inline const std::filesystem::path& photo_tree() {
  static const std::filesystem::path root = [] {
    const std::filesystem::path out = photo_scratch() / "photos";
    write_photo_tree(out);
    return out;
  }();
  return root;
}

}  // namespace tarlume::bench
