// cuckoo.cpp: placeholder until the module lands.
#include "cuckoo.h"
