// The allocation helpers live in common/alloc.h; this name is kept for the files that still include it here.
#pragma once
#include "common/alloc.h"
