// vorn_engine sees the kernels below it (the control).
#include "distance.h"

int probe() { return 0; }
