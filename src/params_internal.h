// params_internal.h: internal to the library. vorn::Params to and from the
// configuration record of the engine, and the checks an index makes before
// it builds.
#pragma once

#include <string>

#include "config.h"
#include "vorn/params.h"

namespace vorn {

// The configuration record holding the eleven keys of params.
[[nodiscard]] LshConf toLshConf(const Params& params);

// Throws Error when params cannot build an index: a value the configuration
// loader would refuse, a key an index needs left at 0, or a Hamming p
// outside (0, 2]. name stands for where the settings came from.
void checkBuildable(const Params& params, const char* name);

}  // namespace vorn
