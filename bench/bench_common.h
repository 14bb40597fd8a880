// bench_common.h: what the benchmarks share: a parameter set built from a
// configuration text and published, without printing.
#pragma once

#include <string>

#include "lsh.h"

// Builds and publishes the parameter set of text (tag names it in the
// messages). Null on failure.
inline LshParam* buildQuietSet(const std::string& text, const std::string& tag) {
    std::string error;
    return publishLshParam(text, tag.c_str(), &error);
}
