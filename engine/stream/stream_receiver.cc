#include "engine/stream/stream_receiver.h"

namespace tarlume {}  // namespace tarlume
