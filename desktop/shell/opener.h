// Opens addresses and folders with the desktop's own handlers through GIO, always as a
// URI handed to the handler, never as a command line.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace tarlume {

inline constexpr std::string_view kFileManagerName = "org.freedesktop.FileManager1";
inline constexpr std::string_view kFileManagerPath = "/org/freedesktop/FileManager1";

// Opens `uri` with the desktop's default handler of its scheme.
// Fails: GIO's text (no handler, a launch that failed). Thread: any.
Status open_uri(std::string_view uri);

// Opens a local folder in the file manager. Fails: "path is not absolute", GIO's text.
// Thread: any.
Status open_folder_uri(const std::filesystem::path& folder);

// Shows a file selected in its folder through the file manager's ShowItems on the
// session bus, not waited for; when no file manager answers there, the parent folder
// opens instead, and when that fails too its failure goes to `late_failure` (may be
// empty) on the main loop. Fails: "path is not absolute"; without a session bus, GIO's
// text of opening the parent. Thread: main (the answer comes through its loop).
Status reveal_in_folder(const std::filesystem::path& file, std::function<void(const Error&)> late_failure = {});

}  // namespace tarlume
