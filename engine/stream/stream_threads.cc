#include "engine/stream/stream_threads.h"

namespace tarlume {}  // namespace tarlume
