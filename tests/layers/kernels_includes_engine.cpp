// vorn_kernels must not see the engine above it.
#include "vorn.h"

int probe() { return 0; }
