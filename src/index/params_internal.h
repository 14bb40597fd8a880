// params_internal.h: internal to the library. The table of configuration
// keys that reads, writes and checks vorn::Params, vorn::Params to the
// configuration record of the engine, and the checks an index makes before
// it builds.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config.h"
#include "vorn/params.h"

namespace vorn {

// Which settings read a key: those of every family, or of one.
enum class KeyOwner : std::int32_t { kCommon, kLsh, kCells, kFlat };

// One configuration key: its name, the family that reads it, and how it is
// read, written and checked. Each function is plain so that the table is
// a constant.
struct ParamKey {
    const char* name;
    KeyOwner owner;
    const char* values;  // what a value must be, ending "it must be ..."
    // Stores value in *params; false when it is not one of values.
    bool (*read)(std::string_view value, Params* params);
    // Appends "name=value\n" to *text, or nothing when the field reads as
    // absent (toString leaves such keys out).
    void (*write)(const Params& params, std::string* text);
    // Throws Error when the field cannot build an index of the family that
    // reads it; name stands for where the settings came from. Null: any
    // value read is buildable.
    void (*check)(const Params& params, const char* name);
};

// Every key, in the order toString writes them and checkBuildable checks them.
[[nodiscard]] std::span<const ParamKey> paramKeys();

// The key called name, or null.
[[nodiscard]] const ParamKey* findParamKey(std::string_view name);

// "lsh", "cells" or "every family".
[[nodiscard]] const char* ownerName(KeyOwner owner);

// Params::fromString with the messages naming name as the text's source.
[[nodiscard]] Params parseParams(std::string_view text, const char* name);

// The family kAuto stands for in params: kLsh when any field of the lsh
// family differs from its default, kCells otherwise; any other family as it is.
[[nodiscard]] Family resolvedFamily(const Params& params);

// params with its family resolved and the other family's record at its
// defaults: what an index is built from (and loaded as).
[[nodiscard]] Params withFamily(const Params& params);

// The configuration record holding the eleven keys of the lsh family.
[[nodiscard]] LshConf toLshConf(const Params& params);

// Throws Error when params cannot build an index: a value the configuration
// loader would refuse, a key an index needs left at 0, or a Hamming p
// outside (0, 2]. name stands for where the settings came from.
void checkBuildable(const Params& params, const char* name);

}  // namespace vorn
