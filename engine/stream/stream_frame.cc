#include "engine/stream/stream_frame.h"

namespace tarlume {}  // namespace tarlume
