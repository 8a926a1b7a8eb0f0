// Reads the pinned vector files of the tests: one "name hex" pair a line; blank lines
// and lines starting with # are skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "proto/hex.h"

namespace tarlume::test {

// The values by name; a file that cannot be opened or a line of bad hex is a test failure.
inline std::map<std::string, std::vector<uint8_t>> load_vectors(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::map<std::string, std::vector<uint8_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, hex;
    fields >> name >> hex;
    std::optional<std::vector<uint8_t>> value = hex_decode(hex);
    EXPECT_TRUE(value.has_value()) << "bad hex in line: " << line;
    if (value) out[name] = *value;
  }
  return out;
}

}  // namespace tarlume::test
