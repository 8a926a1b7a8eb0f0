#include "engine/cc/falcon.h"
