// Recall@10 of the default index on part of Fashion-MNIST, from an
// installed vorn: the first 10,000 training images as the base, the first
// 200 test images as the queries, exact neighbours by brute force (ties by
// the smaller row). Writes the two sets as .fvecs and the truth as .ivecs
// into OUT, so that the command line can be scored on the same data.
//   fashion_recall DATA_DIR OUT       the library's recall with its defaults
//   fashion_recall --score OUT FILE   the recall of FILE, .ivecs answers
// Exits 1 when the recall is below 0.9.
#include <vorn/index.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kBase = 10000;
constexpr std::size_t kQueries = 200;
constexpr int kK = 10;
constexpr int kDim = 784;

// The first rows images of an IDX file of 28 x 28 bytes, as floats.
std::vector<float> images(const std::string& path, std::size_t rows) {
    gzFile in = gzopen(path.c_str(), "rb");
    std::vector<unsigned char> bytes(16 + rows * kDim);
    const int got = in == nullptr ? -1 : gzread(in, bytes.data(), static_cast<unsigned>(bytes.size()));
    if (in != nullptr) gzclose(in);
    if (got != static_cast<int>(bytes.size())) {
        std::fprintf(stderr, "cannot read %zu images from %s\n", rows, path.c_str());
        std::exit(2);
    }
    return std::vector<float>(bytes.begin() + 16, bytes.end());
}

void writeVecs(const std::string& path, const void* data, std::size_t rows, int dim) {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < rows; ++i) {
        out.write(reinterpret_cast<const char*>(&dim), 4);
        out.write(static_cast<const char*>(data) + i * dim * 4, dim * 4);
    }
}

std::vector<std::int32_t> readIvecs(const std::string& path, std::size_t rows) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::int32_t> ids(rows * kK);
    for (std::size_t i = 0; i < rows; ++i) {
        std::int32_t dim = 0;
        in.read(reinterpret_cast<char*>(&dim), 4);
        if (dim != kK) break;
        in.read(reinterpret_cast<char*>(ids.data() + i * kK), kK * 4);
    }
    if (!in) {
        std::fprintf(stderr, "cannot read %zu records of %d ids from %s\n", rows, kK, path.c_str());
        std::exit(2);
    }
    return ids;
}

int report(const char* what, const std::vector<std::int32_t>& truth, const std::vector<std::int32_t>& found) {
    std::size_t hits = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
        for (int i = 0; i < kK; ++i) {
            hits += std::count(truth.begin() + q * kK, truth.begin() + (q + 1) * kK, found[q * kK + i]) > 0 ? 1 : 0;
        }
    }
    const double recall = static_cast<double>(hits) / (kQueries * kK);
    std::printf("%s: recall@10 %.4f on %zu Fashion-MNIST queries\n", what, recall, kQueries);
    return recall >= 0.9 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--score") {
        const std::string out = argv[2];
        return report(argv[3], readIvecs(out + "/truth.ivecs", kQueries), readIvecs(argv[3], kQueries));
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: fashion_recall DATA_DIR OUT | --score OUT ANSWERS.ivecs\n");
        return 2;
    }
    const std::string data = argv[1];
    const std::string out = argv[2];
    const std::vector<float> base = images(data + "/train-images-idx3-ubyte.gz", kBase);
    const std::vector<float> queries = images(data + "/t10k-images-idx3-ubyte.gz", kQueries);
    writeVecs(out + "/base.fvecs", base.data(), kBase, kDim);
    writeVecs(out + "/queries.fvecs", queries.data(), kQueries, kDim);

    std::vector<std::int32_t> truth(kQueries * kK);
    std::vector<std::pair<double, std::int32_t>> ranked(kBase);
    for (std::size_t q = 0; q < kQueries; ++q) {
        for (std::size_t i = 0; i < kBase; ++i) {
            double sum = 0.0;
            for (int j = 0; j < kDim; ++j) {
                const double d = static_cast<double>(queries[q * kDim + j]) - static_cast<double>(base[i * kDim + j]);
                sum += d * d;
            }
            ranked[i] = {sum, static_cast<std::int32_t>(i)};
        }
        std::partial_sort(ranked.begin(), ranked.begin() + kK, ranked.end());
        for (int i = 0; i < kK; ++i) truth[q * kK + i] = ranked[i].second;
    }
    writeVecs(out + "/truth.ivecs", truth.data(), kQueries, kK);

    // The library's defaults: nothing but the dimension, and a plain search.
    std::vector<std::uint64_t> ids(kBase);
    for (std::size_t i = 0; i < kBase; ++i) ids[i] = i;
    vorn::Index index(vorn::Params::fromString("dimension=784"));
    index.addBatch(kBase, ids.data(), base.data());
    const vorn::SearchResults results = index.searchBatch(kQueries, queries.data(), kK);
    std::vector<std::int32_t> found(results.ids.size());
    for (std::size_t i = 0; i < found.size(); ++i) found[i] = static_cast<std::int32_t>(results.ids[i]);
    return report("the library's defaults", truth, found);
}
