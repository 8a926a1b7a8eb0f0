// The window module's side of the set-up step: the shell members set-up reaches (the
// registry, the sync bridge's registration and events, the window), and the step as
// the shell runs it once its loop is ready.
#pragma once

#include <string>
#include <vector>

#include "desktop/app/app_setup.h"

namespace tarlume {

// The shell members set-up calls, filled from the window module's shell; a member the
// shell does not offer yet stays empty and set-up skips it. Fails: never. Thread: main.
SetupShell window_setup_shell();

// Runs setup_app with `args` (the program name first); when it fails, writes
// "Tarlume Desktop could not start: <reason>" on standard error and ends the loop with
// status 101. Fails: never. Thread: main, once.
void run_window_setup(const std::vector<std::string>& args);

}  // namespace tarlume
