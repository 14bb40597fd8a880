// fuzz_manifest: the sharded index's manifest reader on arbitrary text (the
// checksum is passed over in this build, so that edits reach the checks
// behind it). Every input is parsed or refused with a vorn::Error; what
// parses names as many distinct plain shard names as ranks and owners that
// are ranks, and its text parses back to the same manifest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "manifest.h"
#include "vorn/error.h"

namespace {

bool same(const vorn::manifest::Manifest& a, const vorn::manifest::Manifest& b) {
    if (a.generation != b.generation || a.ranks != b.ranks || a.cell_owners != b.cell_owners ||
        a.shards.size() != b.shards.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.shards.size(); ++i) {
        if (a.shards[i].name != b.shards[i].name || a.shards[i].bytes != b.shards[i].bytes ||
            a.shards[i].crc != b.shards[i].crc) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vorn::manifest::Manifest parsed;
    try {
        parsed = vorn::manifest::parse(text, "fuzz.index");
    } catch (const vorn::Error&) {
        return 0;  // refused with a message: what the reader must do with bad text
    }
    FUZZ_CHECK(parsed.ranks >= 1 && parsed.ranks <= vorn::manifest::kMaxRanks);
    FUZZ_CHECK(parsed.shards.size() == static_cast<std::size_t>(parsed.ranks));
    for (std::size_t i = 0; i < parsed.shards.size(); ++i) {
        const std::string& name = parsed.shards[i].name;
        FUZZ_CHECK(!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos);
        for (const char c : name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(parsed.shards[j].name != name);
    }
    for (const int owner : parsed.cell_owners) FUZZ_CHECK(owner >= 0 && owner < parsed.ranks);
    // Written again (as version 2), it reads back the same.
    const vorn::manifest::Manifest again = vorn::manifest::parse(vorn::manifest::text(parsed), "fuzz.index");
    FUZZ_CHECK(same(parsed, again));
    return 0;
}
