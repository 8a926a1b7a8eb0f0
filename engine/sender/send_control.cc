#include "engine/sender/send_control.h"
