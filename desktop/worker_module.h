// The worker mode of the program, built into the worker module that the entry opens
// (dlopen) only for a --transfer-worker start. The entry then links no TLS, HTTP or
// crypto library itself: every library it links sits in the lookup scope of every
// symbol of the window module's libraries, and so slows the window's start.
#pragma once

namespace tarlume {

// The symbol the entry looks up in the worker module, and its type.
inline constexpr const char* kWorkerMainSymbol = "tarlume_worker_main";
using WorkerMainFn = int (*)();

// Runs a transfer worker to its end (ended with its parent too); returns the status the
// process ends with. Thread: main, once.
int run_worker();

}  // namespace tarlume
