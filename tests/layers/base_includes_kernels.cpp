// vorn_base must not see the kernels above it.
#include "distance.h"

int probe() { return 0; }
