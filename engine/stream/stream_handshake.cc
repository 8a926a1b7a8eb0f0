#include "engine/stream/stream_handshake.h"

namespace tarlume {}  // namespace tarlume
