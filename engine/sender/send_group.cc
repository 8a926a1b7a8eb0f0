#include "engine/sender/send_group.h"
