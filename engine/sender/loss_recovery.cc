#include "engine/sender/loss_recovery.h"
