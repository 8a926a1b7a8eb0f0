#include "engine/sender/sender_lanes.h"
