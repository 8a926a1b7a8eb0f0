// The release this program is: one definition for the identity text, the SSH start's
// version check and everything else that names it.
#pragma once

#include <string_view>

namespace tarlume {

// As servers and counterparts compare it (three dot-separated numbers).
inline constexpr std::string_view kRelease = "2.17.0";
// What follows the release in the identity text and in the version users see.
inline constexpr std::string_view kBuildSuffix = "-dev.17";

}  // namespace tarlume
