#include "engine/sender/send_lane.h"
