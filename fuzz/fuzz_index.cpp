// fuzz_index: vorn::Index::load on arbitrary bytes. Every input is loaded or
// refused with a vorn::Error; whatever loads must search, grow and save
// again without a fault, and the saved bytes must load to the same index.
#include <vorn/index.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemFile file("fuzz_index");
    // Saving needs a folder to put its temporary file in.
    static const std::string saved =
        (std::filesystem::temp_directory_path() / ("fuzz_index_" + std::to_string(getpid()) + ".vorn")).string();
    file.write(data, size);
    try {
        vorn::Index index = vorn::Index::load(file.path());
        const auto dimension = static_cast<std::size_t>(index.dimension());
        const std::vector<float> query(dimension, 0.5F);
        const std::vector<vorn::Neighbor> found = index.search(query, 5, {.probes = 2});
        FUZZ_CHECK(found.size() <= index.size());
        // A saved copy loads to an index that answers alike.
        index.save(saved);
        const vorn::Index reloaded = vorn::Index::load(saved);
        std::filesystem::remove(saved);
        FUZZ_CHECK(reloaded.size() == index.size());
        FUZZ_CHECK(reloaded.search(query, 5, {.probes = 2}) == found);
        static_cast<void>(index.add(UINT64_C(0xFFFFFFFFFFFF), query));
    } catch (const vorn::Error&) {
        // Refused with a message: what the loader must do with bad bytes.
    }
    return 0;
}
