// Hands a worker the window's trusted certificates: the window names the folder of its
// trusted-certificates.pem in the worker's environment, and the worker makes that
// file's list its own trusted list at its start, so that it trusts what the window
// trusts when it is started, and a change reaches the next worker started.
//
//   window: set-up / Add / Remove ─> trusted-certificates.pem ─> the process's trust
//   driver: spawn with TARLUME_TRUSTED_FOLDER=<configuration folder>
//   worker: read trusted-certificates.pem there ─> the process's trust ─> routes
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/sys/child_process.h"

namespace tarlume {

// The variable that names the folder of the trusted file to a worker.
inline constexpr std::string_view kTrustedFolderVariable = "TARLUME_TRUSTED_FOLDER";

// Names `folder` to the child of `spec`; without a folder the variable is left out of
// its environment, also when this process has it, so the child trusts no added
// certificate. Fails: never. Thread: any.
void hand_trusted_folder(ChildSpec& spec, const std::optional<std::filesystem::path>& folder);

// Makes the trusted list of the folder the environment names this process's trusted
// list (set_trusted_certificates). The list is empty when no folder is named, and when
// the file is missing, cannot be read or holds no certificate, as the window's start
// takes it: nothing is reported, and only the system's and the built-in anchors are
// trusted. Fails: never. Thread: the worker's main thread, before any HTTPS client is
// made.
void install_handed_trust();

}  // namespace tarlume
