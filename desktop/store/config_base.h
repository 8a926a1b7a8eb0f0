// Finds the folders the window application's files live under: the home folder and the
// configuration base folder the configuration folder, the start-at-sign-in entry and
// the user-directories file sit in.
#pragma once

#include <filesystem>
#include <optional>

namespace tarlume {

// HOME when it is set and not empty, else the home folder the user database gives the
// real user; none when neither names one. Fails: never. Thread: any (getpwuid_r).
std::optional<std::filesystem::path> home_folder();

// XDG_CONFIG_HOME when it begins with "/" (a relative value is ignored), else the home
// folder joined with ".config"; none without a home. Nothing is made or checked on disk.
// Fails: never. Thread: any.
std::optional<std::filesystem::path> config_base_folder();

}  // namespace tarlume
