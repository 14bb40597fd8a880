// bench_kmeans.cpp: k-means training on Fashion-MNIST (60,000 x 784, a 1/6
// sample of 10,000) for 256 and 512 cells, on one thread and on all, with
// either initialisation; and the nearest two centroids of all 60,000
// vectors, the assignment step of a cells build. FASHION_MNIST names the
// folder of the IDX files (default: where Debian's dataset-fashion-mnist
// puts them). Each case runs once; the times are wall-clock seconds. Last,
// the nprobe nearest centroids of one query for C up to 4,096.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "datasets.h"
#include "kmeans.h"

namespace {

constexpr size_t kSample = 10000;

// The training images, read on first use; empty when they cannot be read.
const Dataset& fashionMnist() {
    static const Dataset data = [] {
        const char* folder = std::getenv("FASHION_MNIST");
        const std::string path = std::string(folder != nullptr ? folder : "/usr/share/datasets/fashion-mnist") +
                                 "/train-images-idx3-ubyte.gz";
        Dataset loaded;
        LoadOptions options;
        options.label = "fashion-mnist";
        if (!loadVectors(path, options, &loaded).empty()) loaded = Dataset{};
        return loaded;
    }();
    return data;
}

vorn::KMeansParams paramsOf(const benchmark::State& state) {
    return vorn::KMeansParams{
        .cells = static_cast<int32_t>(state.range(0)),
        .train_sample = kSample,
        .train_iterations = static_cast<int32_t>(state.range(3)),
        .seed = 1,
        .init = state.range(2) == 0 ? vorn::KMeansInit::kRandom : vorn::KMeansInit::kPlusPlus,
        .threads = static_cast<int32_t>(state.range(1)),
        .kernel = nullptr,
    };
}

// range 0: cells, 1: threads (0: all), 2: 0 random / 1 k-means++, 3: iterations.
void train(benchmark::State& state) {
    const Dataset& data = fashionMnist();
    if (data.count() == 0) {
        state.SkipWithError("no Fashion-MNIST: set FASHION_MNIST to the folder of its IDX files");
        return;
    }
    const vorn::KMeansParams params = paramsOf(state);
    for (auto _ : state) {
        const vorn::Centroids centroids = vorn::trainKMeans(data.count(), static_cast<size_t>(data.dimension),
                                                            data.values.data(), params);
        benchmark::DoNotOptimize(centroids.values().data());
    }
    state.counters["threads"] = params.threads > 0 ? params.threads : vorn::availableProcessors();
}

// The nearest two of 512 or 256 centroids for all 60,000 vectors.
void nearestTwoAll(benchmark::State& state) {
    const Dataset& data = fashionMnist();
    if (data.count() == 0) {
        state.SkipWithError("no Fashion-MNIST: set FASHION_MNIST to the folder of its IDX files");
        return;
    }
    vorn::KMeansParams params = paramsOf(state);
    params.threads = 0;
    const vorn::Centroids centroids =
        vorn::trainKMeans(data.count(), static_cast<size_t>(data.dimension), data.values.data(), params);
    std::vector<vorn::NearestTwo> out(data.count());
    const auto threads = static_cast<int32_t>(state.range(1));
    for (auto _ : state) {
        centroids.nearestTwoBatch(data.count(), data.values.data(), threads, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = threads > 0 ? threads : vorn::availableProcessors();
}

// The nprobe nearest of C random centroids of dimension 784 for one query
// (range 0: C, range 1: nprobe); needs no data set.
void nearestCells(benchmark::State& state) {
    constexpr size_t kDimension = 784;
    const auto cells = static_cast<int32_t>(state.range(0));
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> value(0.0F, 255.0F);
    std::vector<float> values(static_cast<size_t>(cells) * kDimension);
    for (float& x : values) x = value(gen);
    const vorn::Centroids centroids(cells, kDimension, std::move(values));
    std::vector<float> query(kDimension);
    for (float& x : query) x = value(gen);
    for (auto _ : state) {
        const std::vector<vorn::CellDistance> found =
            centroids.nearestCells(query, static_cast<int32_t>(state.range(1)));
        benchmark::DoNotOptimize(found.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void trainCases(benchmark::internal::Benchmark* b) {
    for (const int64_t cells : {256, 512}) {
        for (const int64_t threads : {1, 0}) {
            for (const int64_t init : {0, 1}) b->Args({cells, threads, init, 10});
            b->Args({cells, threads, 0, 20});
        }
    }
}

BENCHMARK(train)->Apply(trainCases)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(nearestTwoAll)
    ->Args({256, 1, 0, 10})->Args({256, 0, 0, 10})->Args({512, 1, 0, 10})->Args({512, 0, 0, 10})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(nearestCells)->ArgsProduct({{256, 512, 1024, 4096}, {8, 16}})->Unit(benchmark::kMicrosecond);

}  // namespace
