#include "engine/util/transfer_settings.h"
