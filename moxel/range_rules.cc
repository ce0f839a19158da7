#include "moxel/range_rules.h"
