// tracegen.h: the vector trace generator, which writes random vectors or
// clusters of ten similar ones, one vector per line.
#pragma once

// Prints the help text for the program invoked as name.
void usage(const char* name);
