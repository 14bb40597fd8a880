// vorn_engine must not see the index above it.
#include "persist.h"

int probe() { return 0; }
