#include "engine/session/tcp_streams.h"

namespace tarlume {}  // namespace tarlume
