// format_v1.h: internal to the index layer. The reader of the common
// section of format version 1, whose PARM held the keys of the lsh and
// cells families side by side; later versions give each family a section
// of its own.
#pragma once

#include "family.h"

namespace vorn {

// The settings and counts of a version-1 file's PARM (section 0); the
// family's data sections follow it (counts->first_section is 1).
[[nodiscard]] Params readVersion1Params(const persist::Reader& in, SavedCounts* counts);

}  // namespace vorn
