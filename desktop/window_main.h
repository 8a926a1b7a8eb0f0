// The window mode of the program, built into the window module that the entry opens
// (dlopen) only for a start that is not a transfer worker, so a worker loads no GTK or
// WebKit library. It builds the configuration on a thread with an 8 MiB stack, then
// runs the shell until the user quits.
#pragma once

#include <cstddef>

namespace tarlume {

// The stack of the thread that builds the configuration.
inline constexpr std::size_t kContextStackBytes = 8'388'608;

// The symbol the entry looks up in the window module, and its type.
inline constexpr const char* kWindowMainSymbol = "tarlume_window_main";
using WindowMainFn = int (*)(int argc, char** argv);

// Runs the window application; returns only when it could not start, with the status
// the process ends with (101), its line written on standard error:
// "unable to create thread with 8MiB stack: <system error>" when the context thread
// cannot start, "tarlume-desktop: creating the generated application context failed:
// <reason>" when that thread ends abnormally, "Tarlume Desktop could not start: ..."
// when the shell cannot be built. Thread: main, once.
int run_window_app(int argc, char** argv);

}  // namespace tarlume
