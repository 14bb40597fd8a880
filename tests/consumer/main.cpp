// Build an index, add vectors, search it; the README's C++ example.
#include <vorn/index.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

int main() {
    // 20,000 vectors of 16 floats in 100 clusters, under the ids 0 to 19,999.
    const int dim = 16;
    const std::size_t n = 20000;
    std::mt19937 generator(7);
    std::normal_distribution<float> normal(0.0F, 1.0F);
    std::vector<float> centres(100 * dim);
    for (float& x : centres) x = 10.0F * normal(generator);
    std::vector<float> rows(n * dim);
    std::vector<std::uint64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) {
        ids[i] = i;
        for (int j = 0; j < dim; ++j) rows[i * dim + j] = centres[(i % 100) * dim + j] + normal(generator);
    }

    // No family given: family=cells, k-means cells trained by the first addBatch.
    vorn::Index index(vorn::Params::fromString("dimension=16"));
    index.addBatch(n, ids.data(), rows.data());

    // The five stored vectors nearest row 5, nearest first; nprobe is how many
    // cells the query scans (more: slower, and nearer the exact answer).
    const std::vector<float> query(rows.begin() + 5 * dim, rows.begin() + 6 * dim);
    for (const vorn::Neighbor& nb : index.search(query, 5, {.nprobe = 8})) {
        std::printf("%llu %.2f\n", static_cast<unsigned long long>(nb.id), static_cast<double>(nb.distance));
    }

    // Bad input is a vorn::Error whose message says what was wrong.
    try {
        static_cast<void>(index.search(std::vector<float>{1.0F}, 5));
        return 1;
    } catch (const vorn::Error& e) {
        std::printf("error: %s\n", e.what());
    }
    std::printf("%zu vectors, library %s\n", index.size(), vorn::version());
    return 0;
}
