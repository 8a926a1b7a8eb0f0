// Paths shown as text: bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarlume {

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD (the way
// lossy UTF-8 decoding does it). Any thread.
std::string lossy_utf8(std::string_view bytes);

// The path as it appears in failure texts.
inline std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace tarlume
