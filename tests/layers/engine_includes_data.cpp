// vorn_engine must not see the data readers.
#include "datasets.h"

int probe() { return 0; }
