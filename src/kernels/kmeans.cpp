// kmeans.cpp: the sample, the two initialisations, the Lloyd iterations with
// their parallel assignment and fixed-order centroid sums, and the centroid
// queries.
#include "kmeans.h"


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "vorn/error.h"

namespace vorn {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr double kInfinityDouble = std::numeric_limits<double>::infinity();

// Vectors per tile of the assignment: each block of centroids is read once
// per tile while it sits in the cache.
constexpr size_t kTileVectors = 8;
constexpr size_t kBlockBytes = size_t{96} << 10;
constexpr size_t kMaxBlockCells = 1024;
// Vectors per task handed to a worker.
constexpr size_t kAssignGrain = 64;

// The threads one k-means call runs on: the caller's pool, or one of its
// own for the call, at a fixed thread count.
class Workers {
public:
    Workers(int32_t threads, ThreadPool* pool) : pool_(pool != nullptr ? pool : &own_), threads_(threads) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Calls task(begin, end) for chunks of at most grain items covering
    // [0, count) and returns when all are done.
    void forEach(size_t count, size_t grain, const std::function<void(size_t, size_t)>& task) {
        pool_->forEach(count, grain, threads_, [&task](int, size_t begin, size_t end) { task(begin, end); });
    }

private:
    ThreadPool own_;
    ThreadPool* pool_;
    int32_t threads_;
};

// Every bad value ends here: one sentence naming it.
[[noreturn]] void fail(const std::string& message) { throw Error(message); }

int32_t resolveThreads(int32_t threads) { return threads > 0 ? threads : availableProcessors(); }

// A number in [0, bound) from gen, every value equally likely (bound >= 1).
uint64_t uniformBelow(std::mt19937_64& gen, uint64_t bound) {
    const uint64_t max = std::mt19937_64::max();
    const uint64_t limit = max - (max % bound + 1) % bound;  // draws above limit would favour small values
    for (;;) {
        const uint64_t x = gen();
        if (x <= limit) return x % bound;
    }
}

// A double in [0, 1) with 53 random bits.
double uniformUnit(std::mt19937_64& gen) { return static_cast<double>(gen() >> 11) * 0x1p-53; }

// Offers (cell, distance) to best; cells come in increasing order, so a tie
// keeps the lower cell. A NaN distance counts as +infinity.
inline void offer(NearestTwo& best, int32_t cell, float distance) {
    if (std::isnan(distance)) distance = kInfinity;
    if (best.first.cell < 0 || distance < best.first.distance) {
        best.second = best.first;
        best.first = CellDistance{.cell = cell, .distance = distance};
    } else if (best.second.cell < 0 || distance < best.second.distance) {
        best.second = CellDistance{.cell = cell, .distance = distance};
    }
}

constexpr NearestTwo kNoCells{.first = {.cell = -1, .distance = kInfinity},
                              .second = {.cell = -1, .distance = kInfinity}};

// Centroids as the assignment reads them; squared_norms, when not null,
// holds the squared length of each in double and turns the dot-product
// filter on; panels, when not null, holds them as panels (toPanels) and
// takes the place of both.
struct CentroidTable {
    const float* values;
    const double* squared_norms;  // then the lengths, their square roots
    int32_t cells;
    size_t dimension;
    const float* panels = nullptr;
};

// Up to this dimension the assignment measures every centroid exactly from
// panels: eight centroids a register cost less than the filter's dot
// products and bounds. Above it a row fills the registers by itself.
constexpr size_t kPanelDimension = 96;

// The centroids as panels when the assignment reads panels at this
// dimension, otherwise nothing.
std::vector<float> panelsFor(const float* values, size_t count, size_t dimension) {
    std::vector<float> panels;
    if (dimension > kPanelDimension || count == 0) return panels;
    panels.resize((count + kPanelRows - 1) / kPanelRows * kPanelRows * dimension);
    toPanels(values, count, dimension, panels.data());
    return panels;
}

// Below this many cells the filter saves too little to pay for itself.
constexpr int32_t kFilterCells = 16;

// count squared norms, then their count square roots.
std::vector<double> squaredNorms(const float* values, size_t count, size_t dimension) {
    std::vector<double> norms(2 * count);
    for (size_t c = 0; c < count; ++c) {
        double sum = 0.0;
        for (size_t j = 0; j < dimension; ++j) {
            const auto x = static_cast<double>(values[c * dimension + j]);
            sum += x * x;
        }
        norms[c] = sum;
        norms[count + c] = std::sqrt(sum);
    }
    return norms;
}

// The nearest two by exact distances to every centroid, tile by tile: every
// vector of a tile meets one block of centroids before the next.
void nearestTwoExact(const DistanceKernel& kernel, const CentroidTable& table, const float* data, size_t begin,
                     size_t end, NearestTwo* out, const size_t* rows) {
    const size_t dimension = table.dimension;
    const auto vector = [&](size_t i) { return data + (rows != nullptr ? rows[i] : i) * dimension; };
    const auto total = static_cast<size_t>(table.cells);
    const size_t block = std::clamp<size_t>(kBlockBytes / (dimension * sizeof(float)), 1, kMaxBlockCells);
    float distances0[kMaxBlockCells];
    float distances1[kMaxBlockCells];
    for (size_t tile = begin; tile < end; tile += kTileVectors) {
        const size_t tile_end = std::min(tile + kTileVectors, end);
        for (size_t i = tile; i < tile_end; ++i) out[i] = kNoCells;
        for (size_t first = 0; first < total; first += block) {
            const size_t count = std::min(block, total - first);
            const float* block_start = table.values + first * dimension;
            // Vectors in pairs, each centroid read once for both.
            size_t i = tile;
            for (; i + 2 <= tile_end; i += 2) {
                kernel.l2_squared_pair_batch(vector(i), vector(i + 1), block_start, count, dimension, distances0,
                                             distances1);
                for (size_t c = 0; c < count; ++c) {
                    offer(out[i], static_cast<int32_t>(first + c), distances0[c]);
                    offer(out[i + 1], static_cast<int32_t>(first + c), distances1[c]);
                }
            }
            if (i < tile_end) {
                kernel.l2_squared_batch(vector(i), block_start, count, dimension, distances0);
                for (size_t c = 0; c < count; ++c) offer(out[i], static_cast<int32_t>(first + c), distances0[c]);
            }
        }
    }
}

// Whether none of the kPanelRows values at v is below bound or NaN.
inline bool noneBelow(const float* v, float bound) {
#if defined(__SSE2__)
    static_assert(kPanelRows == 8);
    const __m128 b = _mm_set1_ps(bound);
    const __m128 below = _mm_or_ps(_mm_cmpnge_ps(_mm_loadu_ps(v), b), _mm_cmpnge_ps(_mm_loadu_ps(v + 4), b));
    return _mm_movemask_ps(below) == 0;
#else
    bool below = false;
    for (size_t k = 0; k < kPanelRows; ++k) below |= !(v[k] >= bound);
    return !below;
#endif
}

// The answers of nearestTwoExact from the same distances, offered in the
// same cell order, read from panels: every vector of the range meets one
// block of panels before the next, so a block is read from memory once per
// range, however many centroids there are. A distance that cannot change
// the nearest two (not below the second) is not offered.
void nearestTwoPanels(const DistanceKernel& kernel, const CentroidTable& table, const float* data, size_t begin,
                      size_t end, NearestTwo* out, const size_t* rows) {
    const size_t dimension = table.dimension;
    const auto vector = [&](size_t i) { return data + (rows != nullptr ? rows[i] : i) * dimension; };
    const auto total = static_cast<size_t>(table.cells);
    // Whole panels: a block starts on a panel.
    const size_t block =
        std::clamp<size_t>(kBlockBytes / (dimension * sizeof(float)), kPanelRows, kMaxBlockCells) / kPanelRows *
        kPanelRows;
    float distances[kMaxBlockCells];
    for (size_t i = begin; i < end; ++i) out[i] = kNoCells;
    for (size_t first = 0; first < total; first += block) {
        const size_t count = std::min(block, total - first);
        const float* panels = table.panels + first * dimension;
        for (size_t i = begin; i < end; ++i) {
            kernel.l2_squared_panels(vector(i), panels, count, dimension, distances);
            NearestTwo& best = out[i];
            // A panel's eight distances at once: mostly none is below the
            // second (the last panel's padding at worst takes the slow path).
            for (size_t c = 0; c < count; c += kPanelRows) {
                if (best.second.cell >= 0 && noneBelow(distances + c, best.second.distance)) continue;
                const size_t rows_here = std::min(kPanelRows, count - c);
                for (size_t k = 0; k < rows_here; ++k) {
                    const float d = distances[c + k];
                    if (best.second.cell < 0 || !(d >= best.second.distance)) {
                        offer(best, static_cast<int32_t>(first + c + k), d);
                    }
                }
            }
        }
    }
}

// The same answers as nearestTwoExact, from fewer exact distances. For four
// vectors at a time, |x|^2 + |c|^2 - 2 x.c with the dot product's error
// bound brackets every squared distance; a centroid whose lower end lies
// beyond the second-smallest upper end, widened by the exact kernel's own
// rounding, cannot be among the two nearest, ties included. The others get
// the exact distance, in cell order, as in the full scan.
void nearestTwoFiltered(const DistanceKernel& kernel, const CentroidTable& table, const float* data, size_t begin,
                        size_t end, NearestTwo* out, const size_t* rows) {
    const size_t dimension = table.dimension;
    const auto vector = [&](size_t i) { return data + (rows != nullptr ? rows[i] : i) * dimension; };
    const auto total = static_cast<size_t>(table.cells);
    // An even block: the dot products take centroids two at a time.
    const size_t block =
        std::clamp<size_t>(kBlockBytes / (dimension * sizeof(float)), 2, kMaxBlockCells / 4) & ~size_t{1};
    const double* lengths = table.squared_norms + total;
    // 1 % slack over both bounds for the rounding of the bounds themselves.
    const double gamma = dotErrorBound(dimension) * 1.01;
    const double exact_error = (static_cast<double>((dimension + 31) / 32) + 8.0) * 0x1p-24 * 1.01;
    const double widen = (1.0 + exact_error) / (1.0 - exact_error);
    std::vector<double> lower(4 * total);
    float dots[kMaxBlockCells];
    for (size_t tile = begin; tile < end; tile += 4) {
        const size_t used = std::min<size_t>(4, end - tile);
        const float* vectors[4];
        double norm[4];
        double length[4];
        double upper_first[4];
        double upper_second[4];
        for (size_t v = 0; v < 4; ++v) {
            vectors[v] = vector(tile + std::min(v, used - 1));  // a short tile repeats its last vector
            double sum = 0.0;
            for (size_t j = 0; j < dimension; ++j) sum += static_cast<double>(vectors[v][j]) * vectors[v][j];
            norm[v] = sum;
            length[v] = std::sqrt(sum);
            upper_first[v] = kInfinityDouble;
            upper_second[v] = kInfinityDouble;
        }
        for (size_t first = 0; first < total; first += block) {
            const size_t count = std::min(block, total - first);
            kernel.dot_tile(vectors, table.values + first * dimension, count, dimension, dots);
            for (size_t v = 0; v < used; ++v) {
                for (size_t k = 0; k < count; ++k) {
                    const size_t c = first + k;
                    const double centroid_norm = table.squared_norms[c];
                    const double dot = static_cast<double>(dots[v * count + k]);
                    const double estimate = norm[v] + centroid_norm - 2.0 * dot;
                    const double error = 2.0 * gamma * length[v] * lengths[c] +
                                         1e-12 * (norm[v] + centroid_norm);
                    double low = estimate - error;
                    double high = estimate + error;
                    if (!std::isfinite(low) || !std::isfinite(high)) {
                        low = -kInfinityDouble;
                        high = kInfinityDouble;
                    }
                    lower[v * total + c] = low;
                    if (high < upper_first[v]) {
                        upper_second[v] = upper_first[v];
                        upper_first[v] = high;
                    } else if (high < upper_second[v]) {
                        upper_second[v] = high;
                    }
                }
            }
        }
        for (size_t v = 0; v < used; ++v) {
            const double limit = upper_second[v] * widen;
            NearestTwo& best = out[tile + v];
            best = kNoCells;
            for (size_t c = 0; c < total; ++c) {
                if (!(lower[v * total + c] * (1.0 - exact_error) <= limit)) continue;
                offer(best, static_cast<int32_t>(c),
                      kernel.l2_squared(vectors[v], table.values + c * dimension, dimension));
            }
        }
    }
}

// The nearest two of the table's centroids for entries [begin, end): rows,
// when not null, lists the rows of data to take (entry i is row rows[i]);
// otherwise entry i is row i. out[i] receives entry i's answer.
void nearestTwoRange(const DistanceKernel& kernel, const CentroidTable& table, const float* data, size_t begin,
                     size_t end, NearestTwo* out, const size_t* rows = nullptr) {
    if (table.panels != nullptr) {
        nearestTwoPanels(kernel, table, data, begin, end, out, rows);
        return;
    }
    // The filter takes four vectors at a time: fewer would pay for four.
    if (table.squared_norms != nullptr && table.cells >= kFilterCells && end - begin >= 4) {
        nearestTwoFiltered(kernel, table, data, begin, end, out, rows);
    } else {
        nearestTwoExact(kernel, table, data, begin, end, out, rows);
    }
}

void checkParams(size_t n, size_t dimension, const float* data, const KMeansParams& params) {
    if (dimension == 0) fail("k-means needs a dimension of at least 1; got 0.");
    if (params.cells < 1) {
        fail("k-means needs at least 1 cell; got " + std::to_string(params.cells) + ".");
    }
    const auto cells = static_cast<size_t>(params.cells);
    if (n < cells) {
        fail("k-means needs at least as many vectors as cells; got " + std::to_string(n) +
                                    " vectors for " + std::to_string(cells) + " cells.");
    }
    if (params.train_sample != 0 && params.train_sample < cells) {
        fail("k-means needs a training sample of at least as many vectors as cells; got " +
                                    std::to_string(params.train_sample) + " for " + std::to_string(cells) +
                                    " cells.");
    }
    if (params.train_iterations < 0) {
        fail("k-means needs 0 or more iterations; got " +
                                    std::to_string(params.train_iterations) + ".");
    }
    if (params.threads < 0) {
        fail("k-means needs 0 or more threads; got " + std::to_string(params.threads) + ".");
    }
    if (data == nullptr) fail("k-means was given no data for its vectors.");
    for (size_t i = 0; i < n; ++i) {
        const float* row = data + i * dimension;
        for (size_t j = 0; j < dimension; ++j) {
            if (std::isfinite(row[j])) continue;
            fail("k-means input vector " + std::to_string(i) + " has " +
                                        (std::isnan(row[j]) ? "a NaN" : "an infinite value") + " at component " +
                                        std::to_string(j) + ".");
        }
    }
}

// The rows of the training sample, ascending: `size` of [0, n), each subset
// equally likely (selection sampling), or all rows.
std::vector<size_t> drawSample(size_t n, size_t size, std::mt19937_64& gen) {
    std::vector<size_t> rows;
    if (size == 0 || size >= n) {
        rows.resize(n);
        for (size_t i = 0; i < n; ++i) rows[i] = i;
        return rows;
    }
    rows.reserve(size);
    for (size_t i = 0; i < n && rows.size() < size; ++i) {
        if (uniformBelow(gen, n - i) < size - rows.size()) rows.push_back(i);
    }
    return rows;
}

// Training state over the m sample vectors at `train`.
class Trainer {
public:
    Trainer(const float* train, size_t m, size_t dimension, const KMeansParams& params, Workers& workers)
        : train_(train), m_(m), dimension_(dimension), cells_(params.cells),
          kernel_(params.kernel != nullptr ? *params.kernel : distanceKernel()), workers_(workers),
          centroids_(static_cast<size_t>(params.cells) * dimension), assigned_(m), nearest_(m),
          counts_(static_cast<size_t>(params.cells)), upper_(m), lower_(m),
          half_gap_(static_cast<size_t>(params.cells)), spherical_(params.spherical) {
        // A computed squared distance is within (terms per lane + 8)
        // roundings of the exact one (all terms are non-negative); twice that
        // bounds the error of its square root, and four times keeps a skipped
        // vector's nearest centroid strictly nearer than any other.
        const double error = (static_cast<double>((dimension + 31) / 32) + 8.0) * 0x1p-24;
        upper_scale_ = 1.0 + 2.0 * error;
        lower_scale_ = 1.0 - 2.0 * error;
        skip_scale_ = 1.0 + 4.0 * error;
    }

    void initRandom(std::mt19937_64& gen) {
        // A partial Fisher-Yates shuffle: centroid c is the c-th drawn vector.
        std::vector<size_t> order(m_);
        for (size_t i = 0; i < m_; ++i) order[i] = i;
        for (size_t c = 0; c < static_cast<size_t>(cells_); ++c) {
            const size_t pick = c + static_cast<size_t>(uniformBelow(gen, m_ - c));
            std::swap(order[c], order[pick]);
            setCentroid(c, order[c]);
        }
    }

    void initPlusPlus(std::mt19937_64& gen) {
        std::vector<float> nearest(m_);
        auto pick = static_cast<size_t>(uniformBelow(gen, m_));
        for (size_t c = 0;; ++c) {
            setCentroid(c, pick);
            const float* centroid = centroids_.data() + c * dimension_;
            workers_.forEach(m_, 1024, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    float d = kernel_.l2_squared(train_ + i * dimension_, centroid, dimension_);
                    if (std::isnan(d)) d = kInfinity;
                    if (c == 0 || d < nearest[i]) nearest[i] = d;
                }
            });
            if (c + 1 == static_cast<size_t>(cells_)) return;
            // The weights are summed and searched in row order, in double.
            double total = 0.0;
            for (const float d : nearest) total += static_cast<double>(d);
            if (!(total > 0.0) || !std::isfinite(total)) {
                pick = static_cast<size_t>(uniformBelow(gen, m_));
                continue;
            }
            const double target = uniformUnit(gen) * total;
            double running = 0.0;
            pick = m_;
            size_t last_positive = 0;
            for (size_t i = 0; i < m_; ++i) {
                if (nearest[i] > 0.0F) last_positive = i;
                running += static_cast<double>(nearest[i]);
                if (running > target) {
                    pick = i;
                    break;
                }
            }
            if (pick == m_) pick = last_positive;  // rounding left the target past the end
        }
    }

    // One Lloyd iteration. Returns false, changing nothing, when the
    // assignment is the one the centroids already are the means of.
    //
    // After the first iteration a vector keeps its cell without a scan when
    // bounds show it nearer to its centroid than to any other (Hamerly's
    // bounds: an upper bound on the distance to its own centroid, a lower
    // bound on the distance to every other, and half the distance from its
    // centroid to the nearest other one). The bounds carry the rounding error
    // of the kernel, so a vector is skipped only when a full scan would give
    // the same cell: the centroids are those of plain Lloyd iterations.
    bool iterate(bool first) {
        std::vector<int32_t> previous = assigned_;
        if (first) {
            assign();
        } else {
            assignWithBounds();
        }
        if (!first && previous == assigned_) return false;
        repairEmptyCells();
        const std::vector<float> before = centroids_;
        updateCentroids();
        moveBounds(before);
        return true;
    }

    // After an initialisation the centroids are not means of any assignment.
    std::vector<float> take() { return std::move(centroids_); }

private:
    void setCentroid(size_t cell, size_t row) {
        std::copy_n(train_ + row * dimension_, dimension_, centroids_.data() + cell * dimension_);
    }

    const float* centroid(size_t cell) const { return centroids_.data() + cell * dimension_; }
    double upperOf(float squared) const { return std::sqrt(static_cast<double>(squared)) * upper_scale_; }
    double lowerOf(float squared) const { return std::sqrt(static_cast<double>(squared)) * lower_scale_; }

    // The centroids as the assignment reads them, with their norms for the
    // filter.
    CentroidTable table() {
        norms_ = squaredNorms(centroids_.data(), static_cast<size_t>(cells_), dimension_);
        panels_ = panelsFor(centroids_.data(), static_cast<size_t>(cells_), dimension_);
        return CentroidTable{.values = centroids_.data(), .squared_norms = norms_.data(), .cells = cells_,
                             .dimension = dimension_, .panels = panels_.empty() ? nullptr : panels_.data()};
    }

    void assign() {
        const CentroidTable table = this->table();
        workers_.forEach(m_, kAssignGrain, [&](size_t begin, size_t end) {
            nearestTwoRange(kernel_, table, train_, begin, end, nearest_.data());
            for (size_t i = begin; i < end; ++i) {
                assigned_[i] = nearest_[i].first.cell;
                upper_[i] = upperOf(nearest_[i].first.distance);
                lower_[i] = lowerOf(nearest_[i].second.distance);
            }
        });
        countMembers();
    }

    void assignWithBounds() {
        // First the bounds alone, then the distance to the own centroid; the
        // vectors that pass neither get a full scan.
        std::vector<uint8_t> scan(m_);
        workers_.forEach(m_, 256, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                const auto cell = static_cast<size_t>(assigned_[i]);
                const double bound = std::max(lower_[i], half_gap_[cell]);
                scan[i] = 0;
                if (upper_[i] * skip_scale_ < bound) continue;
                upper_[i] = upperOf(kernel_.l2_squared(train_ + i * dimension_, centroid(cell), dimension_));
                if (upper_[i] * skip_scale_ < bound) continue;
                scan[i] = 1;
            }
        });
        std::vector<size_t> rows;
        for (size_t i = 0; i < m_; ++i) {
            if (scan[i] != 0) rows.push_back(i);
        }
        const CentroidTable table = this->table();
        workers_.forEach(rows.size(), kAssignGrain, [&](size_t begin, size_t end) {
            nearestTwoRange(kernel_, table, train_, begin, end, nearest_.data(), rows.data());
            for (size_t k = begin; k < end; ++k) {
                const size_t i = rows[k];
                assigned_[i] = nearest_[k].first.cell;
                upper_[i] = upperOf(nearest_[k].first.distance);
                lower_[i] = lowerOf(nearest_[k].second.distance);
            }
        });
        countMembers();
    }

    void countMembers() {
        std::fill(counts_.begin(), counts_.end(), 0);
        for (const int32_t cell : assigned_) ++counts_[static_cast<size_t>(cell)];
    }

    // Moves the bounds by how far the centroids moved from `before`, and
    // finds each centroid's half distance to its nearest other centroid.
    void moveBounds(const std::vector<float>& before) {
        const auto cells = static_cast<size_t>(cells_);
        std::vector<double> moved(cells);
        workers_.forEach(cells, 16, [&](size_t begin, size_t end) {
            for (size_t c = begin; c < end; ++c) {
                double sum = 0.0;
                for (size_t j = 0; j < dimension_; ++j) {
                    const double d = static_cast<double>(centroids_[c * dimension_ + j]) -
                                     static_cast<double>(before[c * dimension_ + j]);
                    sum += d * d;
                }
                moved[c] = std::sqrt(sum) * (1.0 + 1e-9);
            }
        });
        size_t farthest = 0;
        for (size_t c = 1; c < cells; ++c) {
            if (moved[c] > moved[farthest]) farthest = c;
        }
        double second = 0.0;
        for (size_t c = 0; c < cells; ++c) {
            if (c != farthest) second = std::max(second, moved[c]);
        }
        workers_.forEach(m_, 1024, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                const auto cell = static_cast<size_t>(assigned_[i]);
                upper_[i] += moved[cell];
                lower_[i] -= cell == farthest ? second : moved[farthest];
            }
        });
        // The nearest other centroid by squared distance: lowerOf grows with
        // its argument, so the least bound is the bound of the least one.
        panels_ = panelsFor(centroids_.data(), cells, dimension_);
        workers_.forEach(cells, 4, [&](size_t begin, size_t end) {
            float distances[kMaxBlockCells];
            for (size_t c = begin; c < end; ++c) {
                float nearest = kInfinity;
                for (size_t first = 0; first < cells; first += kMaxBlockCells) {
                    const size_t count = std::min(kMaxBlockCells, cells - first);
                    if (panels_.empty()) {
                        kernel_.l2_squared_batch(centroid(c), centroid(first), count, dimension_, distances);
                    } else {
                        kernel_.l2_squared_panels(centroid(c), panels_.data() + first * dimension_, count,
                                                  dimension_, distances);
                    }
                    for (size_t k = 0; k < count; ++k) {
                        if (first + k != c) nearest = std::min(nearest, distances[k]);
                    }
                }
                half_gap_[c] = 0.5 * lowerOf(nearest);
            }
        });
    }

    // Each empty cell, in cell order, takes the vector farthest from its
    // centroid (ties by row) among those whose cell keeps another member.
    void repairEmptyCells() {
        if (std::find(counts_.begin(), counts_.end(), size_t{0}) == counts_.end()) return;
        std::vector<float> own(m_);
        workers_.forEach(m_, 256, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                const float d = kernel_.l2_squared(train_ + i * dimension_,
                                                   centroid(static_cast<size_t>(assigned_[i])), dimension_);
                own[i] = std::isnan(d) ? kInfinity : d;
            }
        });
        std::vector<size_t> by_distance(m_);
        for (size_t i = 0; i < m_; ++i) by_distance[i] = i;
        std::sort(by_distance.begin(), by_distance.end(), [&](size_t a, size_t b) {
            return own[a] > own[b] || (own[a] == own[b] && a < b);
        });
        size_t next = 0;
        for (size_t cell = 0; cell < counts_.size(); ++cell) {
            if (counts_[cell] != 0) continue;
            while (next < m_ && counts_[static_cast<size_t>(assigned_[by_distance[next]])] < 2) ++next;
            if (next == m_) return;  // every vector is alone in its cell
            const size_t row = by_distance[next++];
            --counts_[static_cast<size_t>(assigned_[row])];
            assigned_[row] = static_cast<int32_t>(cell);
            counts_[cell] = 1;
            upper_[row] = kInfinityDouble;  // no bound holds across the move: scan it next time
            lower_[row] = 0.0;
        }
    }

    // Each centroid becomes the mean of its members, summed in double in row
    // order whatever thread sums it; a cell without members keeps its place.
    void updateCentroids() {
        const auto cells = static_cast<size_t>(cells_);
        std::vector<size_t> start(cells + 1, 0);
        for (size_t c = 0; c < cells; ++c) start[c + 1] = start[c] + counts_[c];
        std::vector<size_t> members(m_);
        std::vector<size_t> fill(start.begin(), start.end() - 1);
        for (size_t i = 0; i < m_; ++i) members[fill[static_cast<size_t>(assigned_[i])]++] = i;
        std::vector<double> sums(cells * dimension_);
        workers_.forEach(cells, 4, [&](size_t begin, size_t end) {
            for (size_t c = begin; c < end; ++c) {
                if (counts_[c] == 0) continue;
                double* sum = sums.data() + c * dimension_;
                for (size_t k = start[c]; k < start[c + 1]; ++k) {
                    const float* row = train_ + members[k] * dimension_;
                    for (size_t j = 0; j < dimension_; ++j) sum[j] += static_cast<double>(row[j]);
                }
                double divisor = static_cast<double>(counts_[c]);
                if (spherical_) {
                    double squares = 0.0;
                    for (size_t j = 0; j < dimension_; ++j) squares += sum[j] * sum[j];
                    if (!(squares > 0.0)) continue;  // members in balance: no direction to take
                    divisor = std::sqrt(squares);
                }
                float* centroid = centroids_.data() + c * dimension_;
                for (size_t j = 0; j < dimension_; ++j) centroid[j] = static_cast<float>(sum[j] / divisor);
            }
        });
    }

    const float* train_;
    size_t m_;
    size_t dimension_;
    int32_t cells_;
    const DistanceKernel& kernel_;
    Workers& workers_;
    std::vector<float> centroids_;
    std::vector<int32_t> assigned_;
    std::vector<NearestTwo> nearest_;
    std::vector<size_t> counts_;
    std::vector<double> upper_;     // at least the distance of each vector to its centroid
    std::vector<double> lower_;     // at most its distance to any other centroid
    std::vector<double> half_gap_;  // at most half the distance of each centroid to the nearest other
    std::vector<double> norms_;     // squared lengths of the centroids, for the filter
    std::vector<float> panels_;     // the centroids as panels, at a dimension that reads them so
    double upper_scale_;
    double lower_scale_;
    double skip_scale_;
    bool spherical_;
};

}  // namespace

Centroids::Centroids(int32_t cells, size_t dimension, std::vector<float> values, const DistanceKernel* kernel)
    : cells_(cells), dimension_(dimension), values_(std::move(values)),
      kernel_(kernel != nullptr ? kernel : &distanceKernel()), squared_norms_(), panels_() {
    if (cells < 1 || dimension == 0 || values_.size() % dimension != 0 ||
        values_.size() / dimension != static_cast<size_t>(cells)) {
        fail("centroids need cells x dimension values, both at least 1; got " +
                                    std::to_string(values_.size()) + " values for " + std::to_string(cells) +
                                    " cells of dimension " + std::to_string(dimension) + ".");
    }
    squared_norms_ = squaredNorms(values_.data(), static_cast<size_t>(cells_), dimension_);
    panels_ = panelsFor(values_.data(), static_cast<size_t>(cells_), dimension_);
}

namespace {
void checkLength(size_t got, size_t dimension) {
    if (got != dimension) {
        fail("a vector for the centroids needs " + std::to_string(dimension) +
                                    " components; got " + std::to_string(got) + ".");
    }
}
}  // namespace

NearestTwo Centroids::nearestTwo(std::span<const float> vector) const {
    checkLength(vector.size(), dimension_);
    NearestTwo best{};
    const CentroidTable table{.values = values_.data(), .squared_norms = squared_norms_.data(), .cells = cells_,
                              .dimension = dimension_, .panels = panels_.empty() ? nullptr : panels_.data()};
    nearestTwoRange(*kernel_, table, vector.data(), 0, 1, &best);
    return best;
}

void Centroids::nearestTwoBatch(size_t n, const float* data, int32_t threads, NearestTwo* out,
                                ThreadPool* pool) const {
    if (threads < 0) {
        fail("centroid queries need 0 or more threads; got " + std::to_string(threads) + ".");
    }
    // No more threads than tasks.
    const size_t tasks = n / kAssignGrain + 1;
    const auto wanted = static_cast<size_t>(resolveThreads(threads));
    Workers workers(static_cast<int32_t>(std::min(wanted, tasks)), pool);
    const CentroidTable table{.values = values_.data(), .squared_norms = squared_norms_.data(), .cells = cells_,
                              .dimension = dimension_, .panels = panels_.empty() ? nullptr : panels_.data()};
    workers.forEach(n, kAssignGrain, [&](size_t begin, size_t end) {
        nearestTwoRange(*kernel_, table, data, begin, end, out);
    });
}

std::vector<CellDistance> Centroids::nearestCells(std::span<const float> query, int32_t nprobe) const {
    checkLength(query.size(), dimension_);
    if (nprobe < 1) {
        fail("nprobe must be at least 1; got " + std::to_string(nprobe) + ".");
    }
    const auto cells = static_cast<size_t>(cells_);
    std::vector<float> distances;
    if (!panels_.empty()) {
        distances.resize((cells + kPanelRows - 1) / kPanelRows * kPanelRows);
        kernel_->l2_squared_panels(query.data(), panels_.data(), cells, dimension_, distances.data());
    } else {
        distances.resize(cells);
        kernel_->l2_squared_batch(query.data(), values_.data(), cells, dimension_, distances.data());
    }
    std::vector<CellDistance> all(cells);
    for (size_t c = 0; c < cells; ++c) {
        all[c] = CellDistance{.cell = static_cast<int32_t>(c),
                              .distance = std::isnan(distances[c]) ? kInfinity : distances[c]};
    }
    const size_t keep = std::min(cells, static_cast<size_t>(nprobe));
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                      [](const CellDistance& a, const CellDistance& b) {
                          return a.distance < b.distance || (a.distance == b.distance && a.cell < b.cell);
                      });
    all.resize(keep);
    return all;
}

Centroids trainKMeans(size_t n, size_t dimension, const float* data, const KMeansParams& params) {
    checkParams(n, dimension, data, params);
    std::mt19937_64 gen(params.seed);
    const std::vector<size_t> rows = drawSample(n, params.train_sample, gen);
    const size_t m = rows.size();
    // The sample in one block, unless it is every vector in order.
    std::vector<float> gathered;
    const float* train = data;
    if (m != n) {
        gathered.resize(m * dimension);
        for (size_t i = 0; i < m; ++i) std::copy_n(data + rows[i] * dimension, dimension, gathered.data() + i * dimension);
        train = gathered.data();
    }
    Workers workers(resolveThreads(params.threads), params.pool);
    Trainer trainer(train, m, dimension, params, workers);
    if (params.init == KMeansInit::kRandom) {
        trainer.initRandom(gen);
    } else {
        trainer.initPlusPlus(gen);
    }
    for (int32_t iteration = 0; iteration < params.train_iterations; ++iteration) {
        if (!trainer.iterate(iteration == 0)) break;
    }
    return Centroids(params.cells, dimension, trainer.take(), params.kernel);
}

}  // namespace vorn
