// vorn_test.cpp: builds the index from a vector trace, prints the load
// report, then lists the candidates of one built-in query with their
// distances to it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "trace_reader.h"
#include "vorn.h"

namespace {

// The built-in query: the first five values the uniform source yields for
// the range 0 to 100 from the generator's default state.
constexpr float kQuery[] = {84.0188F, 39.4383F, 78.3099F, 79.8440F, 91.1647F};
constexpr int32_t kQueryLength = 5;

void releaseTables(HashTable** tables, int32_t count) {
    for (int32_t t = 0; t < count; ++t) tableRelease(tables[t]);
    std::free(static_cast<void*>(tables));
}

void printComponents(const float* vector, int32_t n) {
    for (int32_t i = 0; i < n; ++i) std::printf("%.4f  ", static_cast<double>(vector[i]));
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::printf("Usage: %s trace_file\n", argv[0]);
        return -1;
    }
    if (initVornParam("vorn.conf") < 0) {
        std::fputs("init vorn param failed.\n", stderr);
        return -1;
    }
    const int32_t table_count = global_lsh_param->conf->l;
    // The trace's vectors come from one arena, released after the index;
    // the plain build, or a process without room for the arena's record,
    // allocates each vector alone and lets the tables release it.
#if VORN_PLAIN
    VectorArena* arena = nullptr;
#else
    VectorArena* arena = vectorArenaCreate();
#endif
    HashTable** tables = hashTablesCreate(arena != nullptr ? nullptr : free, nullptr);
    if (tables == nullptr) {
        std::fputs("create hash tables failed.\n", stderr);
        vectorArenaRelease(arena);
        freeVornParam();
        return -1;
    }
    CuckooHash* vorn = vornCreate(tables);
    if (vorn == nullptr) {
        std::fputs("create vorn failed.\n", stderr);
        releaseTables(tables, table_count);
        vectorArenaRelease(arena);
        freeVornParam();
        return -1;
    }

    // A short or missing trace still gets a report and a query.
    if (arena != nullptr) {
        static_cast<void>(vornInsertFileArena(vorn, argv[1], arena));
    } else {
        static_cast<void>(vornInsertFile(vorn, argv[1]));
    }
    vornReport(vorn);

    // The query is hashed over dimension components, zero beyond its five;
    // printing and distances cover the components both vectors have.
    const int32_t dimension = global_lsh_param->conf->dimension;
    const int32_t shown = std::min(kQueryLength, dimension);
    auto* query = static_cast<float*>(
        std::calloc(static_cast<size_t>(std::max(dimension, kQueryLength)), sizeof(float)));
    NNResult* result = nullptr;
    if (query != nullptr) {
        std::copy(std::begin(kQuery), std::end(kQuery), query);
        result = vornGetNN(vorn, query);
    }
    if (result == nullptr) {
        std::fputs("vornGetNN: allocate memory failed.\n", stderr);
        std::free(query);
        vornDestroy(vorn);
        std::free(static_cast<void*>(tables));
        vectorArenaRelease(arena);
        freeVornParam();
        return -1;
    }

    std::fputs("\n Input vector:\n", stdout);
    printComponents(query, shown);
    std::fputs("\n ANN result:\n", stdout);
    for (int32_t n = 0; n < result->num; ++n) {
        const auto* candidate = static_cast<const float*>(result->data[n]);
        std::printf("\nDistance : %.4f\n", static_cast<double>(computeDistance(query, candidate, shown)));
        printComponents(candidate, shown);
        std::fputs("\n", stdout);
    }

    freeNNResult(result);
    std::free(query);
    vornDestroy(vorn);
    std::free(static_cast<void*>(tables));
    vectorArenaRelease(arena);
    freeVornParam();
    return 0;
}
