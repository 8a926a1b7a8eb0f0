#include "engine/stream/stream_sender.h"

namespace tarlume {}  // namespace tarlume
