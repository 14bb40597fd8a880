// fuzz_trace.cpp: arbitrary text as a vector trace. The first byte picks one
// of four small configurations (bits 0-1) and the read size of the buffered
// reader (bits 2-4: the program's own, or 1 to 64 bytes, so that tokens
// straddle the reads); the rest is the trace.
//
// The input is loaded twice from the generator's default state: by the
// program's loader, and by a reference that reads the numbers with fscanf
// "%f" up to the first token that is not one and inserts them one by one.
// Both must insert the same count and leave the same tables, slot for slot
// and bit for bit; the query must see the same candidates. Then the buffered
// reader and the fscanf one read the whole text token by token, stepping over
// each byte that stops a number, and must agree on every token, value and
// offset.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "trace_reader.h"

namespace {

// Kick-outs and failed insertions within a few dozen vectors; a roomy
// Hamming index; and two dimensions far from the query's five.
constexpr std::array<const char*, 4> kConfigurations = {
    "r=1\nw=4\nk=4\nl=2\nsize=16\ndimension=5\noffset=1\nmax_steps=8\nlsh_type=e\noptimize_kickout=on\n",
    "r=10\nw=2\nk=5\nl=3\nsize=512\ndimension=5\noffset=2\nmax_steps=40\np=1.5\nlsh_type=h\n"
    "optimize_kickout=off\n",
    "r=1\nw=2\nk=3\nl=2\nsize=64\ndimension=1\noffset=0\nmax_steps=5\nlsh_type=e\noptimize_kickout=off\n",
    "r=2\nw=8\nk=2\nl=4\nsize=128\ndimension=9\noffset=3\nmax_steps=20\nlsh_type=e\noptimize_kickout=on\n",
};

constexpr float kQuery[] = {84.0188F, 39.4383F, 78.3099F, 79.8440F, 91.1647F};

// 0 stands for the program's loader with its own read size.
constexpr std::array<size_t, 8> kChunkSizes = {0, 1, 2, 3, 4, 7, 16, 64};

std::array<LshParam*, kConfigurations.size()> params{};

struct Index {
    HashTable** tables;
    CuckooHash* vorn;
};

Index makeIndex() {
    HashTable** tables = hashTablesCreate(free, nullptr);
    FUZZ_CHECK(tables != nullptr);
    CuckooHash* vorn = vornCreate(tables);
    FUZZ_CHECK(vorn != nullptr);
    return Index{.tables = tables, .vorn = vorn};
}

void destroyIndex(const Index& index) {
    vornDestroy(index.vorn);
    std::free(static_cast<void*>(index.tables));
}

// The trace as "%f" reads it: the complete vectors before the end of input
// or the first token that is not a number.
std::vector<std::vector<float>> referenceVectors(const char* path, int32_t dimension) {
    std::vector<std::vector<float>> vectors;
    FILE* file = std::fopen(path, "r");
    FUZZ_CHECK(file != nullptr);
    std::vector<float> vector;
    float number = 0.0F;
    while (std::fscanf(file, "%f", &number) == 1) {
        vector.push_back(number);
        if (vector.size() == static_cast<size_t>(dimension)) {
            vectors.push_back(vector);
            vector.clear();
        }
    }
    std::fclose(file);
    return vectors;
}

void checkSameTables(const Index& got, const Index& want, int32_t dimension) {
    const size_t bytes = static_cast<size_t>(dimension) * sizeof(float);
    for (int32_t t = 0; t < got.vorn->table_count; ++t) {
        const HashTable* a = got.tables[t];
        const HashTable* b = want.tables[t];
        FUZZ_CHECK(a->used == b->used);
        for (uint32_t s = 0; s < a->size; ++s) {
            const TableItem& x = a->slots[s];
            const TableItem& y = b->slots[s];
            FUZZ_CHECK(x.flag == y.flag && x.info == y.info && x.kick_count == y.kick_count);
            if (x.flag == 1) FUZZ_CHECK(std::memcmp(x.data, y.data, bytes) == 0);
        }
    }
    FUZZ_CHECK(got.vorn->kick_total == want.vorn->kick_total);
}

// Both readers over the whole text; a token that is no number is stepped over
// one byte at a time, as a caller that wanted to go on would.
void checkReadersAgree(const char* path, size_t chunk) {
    const int fd = open(path, O_RDONLY);
    FUZZ_CHECK(fd >= 0);
    FILE* file = std::fopen(path, "r");
    FUZZ_CHECK(file != nullptr);
    {
        TraceReader fast(fd, chunk == 0 ? TraceReader::kDefaultChunk : chunk);
        FUZZ_CHECK(fast.ok());
        PlainTraceReader plain(file);
        for (int step = 0; step < 100000; ++step) {
            float a = 1.5F;
            float b = 1.5F;
            const TraceToken got = fast.next(&a);
            const TraceToken want = plain.next(&b);
            FUZZ_CHECK(got == want);
            FUZZ_CHECK(std::memcmp(&a, &b, sizeof(float)) == 0);
            FUZZ_CHECK(fast.tokenStart() == plain.tokenStart());
            FUZZ_CHECK(fast.position() == plain.position());
            if (got == TraceToken::kEnd) break;
            if (got == TraceToken::kNotANumber) {
                const bool more = fast.skipByte();
                FUZZ_CHECK(more == plain.skipByte());
                FUZZ_CHECK(fast.position() == plain.position());
                if (!more) break;
            }
        }
    }
    std::fclose(file);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (size_t i = 0; i < kConfigurations.size(); ++i) {
        std::string error;
        FUZZ_CHECK(publishVornParam(kConfigurations[i], "vorn.conf", &error) > 0);
        params[i] = global_lsh_param;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static MemFile trace("trace");
    global_lsh_param = params[data[0] % params.size()];
    const size_t chunk = kChunkSizes[(data[0] >> 2) % kChunkSizes.size()];
    trace.write(data + 1, size - 1);
    const int32_t dimension = global_lsh_param->conf->dimension;

    srandom(1);
    const Index got = makeIndex();
    const int32_t count = chunk == 0 ? vornInsertFile(got.vorn, trace.path())
                                     : vornInsertFileFast(got.vorn, trace.path(), chunk);

    srandom(1);
    const Index want = makeIndex();
    const int32_t expected = insertAll(want.vorn, referenceVectors(trace.path(), dimension));

    FUZZ_CHECK(count == expected);
    checkSameTables(got, want, dimension);

    std::vector<float> query(static_cast<size_t>(std::max(dimension, 5)), 0.0F);
    std::copy(std::begin(kQuery), std::end(kQuery), query.begin());
    NNResult* a = vornGetNN(got.vorn, query.data());
    NNResult* b = vornGetNN(want.vorn, query.data());
    FUZZ_CHECK(a != nullptr && b != nullptr && a->num == b->num);
    freeNNResult(a);
    freeNNResult(b);

    destroyIndex(got);
    destroyIndex(want);

    checkReadersAgree(trace.path(), chunk);
    return 0;
}
