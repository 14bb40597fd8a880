// vorn.cpp: placeholder until the module lands.
#include "vorn.h"
