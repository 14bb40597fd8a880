/*
 * Includes the generator's header but calls nothing: the program exits at once with status 0.
 */
#include "tracegen.h"
int main() { return 0; }
