// What the tree sink tests share beyond the sink helpers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/tree/tree_sink.h"
#include "tests/support/files.h"

namespace tarlume::test {

// The tree's resume record at `path`, or nullopt when there is none or it does not parse.
inline std::optional<TreeResume> tree_record_at(const std::filesystem::path& path) {
  return parsed_file(path, [](const std::string& t) { return tree_resume_parse(t); });
}

}  // namespace tarlume::test
