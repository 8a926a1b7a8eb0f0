#include "engine/stream/stream_set.h"

namespace tarlume {}  // namespace tarlume
