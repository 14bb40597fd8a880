/*
 * Supplies a main that only returns 0, unless VORN_NO_MAIN is defined.
 */
#include "vorn_test.h"
#ifndef VORN_NO_MAIN
int main() { return 0; }
#endif
