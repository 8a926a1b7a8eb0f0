#include "engine/util/progress_line.h"
