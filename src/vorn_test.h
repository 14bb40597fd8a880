// vorn_test.h: the query test program. It builds the index from a vector
// trace, prints the load report and the candidates of one built-in query.
#pragma once

#include <cstdint>

#include "vorn.h"

// Reads the trace's numbers, dimension at a time, into new vectors and
// inserts them until one insertion fails. The number inserted, or -1 when
// the file cannot be opened.
[[nodiscard]] int32_t vornInsertFile(CuckooHash* vorn, const char* path);
// Euclidean distance of the first n components, accumulated in float.
[[nodiscard]] float computeDistance(const float* a, const float* b, int32_t n);
