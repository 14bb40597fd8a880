// the index must not see the programs above it.
#include "commands.h"

int probe() { return 0; }
