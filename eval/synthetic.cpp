// synthetic.cpp: the mixture and uniform data sets of vorn_eval.
#include "synthetic.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <thread>

namespace {

// splitmix64: one 64-bit state per row, so that row i needs no other row.
struct RowGenerator {
    uint64_t state;
    uint64_t next() {
        // The state moves by a fixed odd step and wraps at 64 bits. Only the returned copy is
        // mixed, so even a state of 0 gives a usable stream.
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1), from the top 53 bits.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
    // Standard normal by Box-Muller, one value per pair of draws.
    double normal() {
        // Two statements fix the order of the draws; inside one expression the compiler could swap
        // them and change the data. The half added in uniform() keeps u above 0, so the logarithm
        // stays finite.
        const double u = uniform();
        const double v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
};

// The spread of the centres around 0 and the log-normal deviations of the
// cluster sizes and of each cluster's own spread: clusters that overlap,
// some many times larger than others.
constexpr double kCentreSpread = 2.0;
constexpr double kSizeSigma = 1.0;
// One deviation above the median makes a cluster about 2.72 times as large (e^1.0) but only about
// 1.28 times as wide (e^0.25).
constexpr double kSpreadSigma = 0.25;

// The row multiplier is odd, so under one seed no two 64-bit row numbers share a state within the
// base or within the queries. The added constant moves the queries to other states.
uint64_t rowSeed(uint64_t seed, bool queries, uint64_t row) {
    return seed * 0xD1B54A32D192ED03ULL + (queries ? 0x5851F42D4C957F2DULL : 0) + row * 0x2545F4914F6CDD1DULL;
}

// The centres, sizes and spreads of a mixture, drawn from its seed alone.
struct MixtureModel {
    std::vector<float> centres;     // clusters x dimension
    std::vector<double> cumulative;  // running sum of the sizes
    // One standard deviation per cluster, used for every dimension.
    std::vector<double> spreads;

    explicit MixtureModel(const SyntheticSet& set) {
        const auto d = static_cast<size_t>(set.dimension);
        const auto clusters = static_cast<size_t>(set.clusters);
        centres.resize(clusters * d);
        double total = 0.0;
        for (size_t c = 0; c < clusters; ++c) {
            // Each cluster has its own generator, so raising the cluster count leaves the earlier
            // clusters as they were. The draws go size, spread, centre; reordering them changes
            // every mixture.
            RowGenerator generator{set.seed ^ (0xC0FFEE1234ULL + c * 0x100000001B3ULL)};
            total += std::exp(kSizeSigma * generator.normal());
            cumulative.push_back(total);
            spreads.push_back(std::exp(kSpreadSigma * generator.normal()));
            for (size_t e = 0; e < d; ++e) centres[c * d + e] = static_cast<float>(kCentreSpread * generator.normal());
        }
    }
    void draw(RowGenerator& generator, int32_t dimension, float* out) const {
        const double pick = generator.uniform() * cumulative.back();
        // Picks a cluster in proportion to its size. With sizes 1, 3 and 0.5 the running sums are
        // 1, 4 and 4.5; a uniform draw of 0.6 gives 2.7, and the first sum above it is 4, so
        // cluster 1.
        const auto found = std::upper_bound(cumulative.begin(), cumulative.end(), pick);
        // A pick that rounds up to the total finds no larger sum; the minimum then keeps the index
        // on the last cluster.
        const auto c = static_cast<size_t>(std::min<std::ptrdiff_t>(found - cumulative.begin(),
                                                                    static_cast<std::ptrdiff_t>(cumulative.size()) - 1));
        const auto d = static_cast<size_t>(dimension);
        for (size_t e = 0; e < d; ++e) {
            out[e] = static_cast<float>(static_cast<double>(centres[c * d + e]) + spreads[c] * generator.normal());
        }
    }
};

bool readCount(const std::string& text, uint64_t minimum, uint64_t maximum, uint64_t* out) {
    // Digits only, so signs and spaces are refused. Twelve digits cannot overflow stoull and are
    // just enough for the largest seed.
    if (text.empty() || text.size() > 12 || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        return false;
    }
    const uint64_t value = std::stoull(text);
    if (value < minimum || value > maximum) return false;
    *out = value;
    return true;
}

}  // namespace

std::string SyntheticSet::describe() const {
    std::string text = kind;
    for (const Setting& setting : shown) text += " " + setting.key + "=" + setting.value;
    return text;
}

std::string parseSynthetic(const std::string& text, SyntheticSet* out) {
    SyntheticSet set;
    const size_t colon = text.find(':');
    set.kind = text.substr(0, colon);
    if (set.kind == "mixture") {
        set.rows = 1000000;
        set.dimension = 128;
    } else if (set.kind == "uniform") {
        set.rows = 200000;
        set.dimension = 32;
    } else {
        return "unknown synthetic set '" + set.kind + "' (mixture, uniform).";
    }
    std::map<std::string, std::string> given;
    if (colon != std::string::npos) {
        const std::string list = text.substr(colon + 1);
        size_t start = 0;
        for (;;) {
            const size_t comma = list.find(',', start);
            // An empty list or a trailing comma yields an empty item, which the check for '='
            // refuses.
            const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            const size_t equals = item.find('=');
            if (equals == std::string::npos || equals == 0) {
                return "synthetic set " + set.kind + ": '" + item + "' is not of the form option=value.";
            }
            const std::string key = item.substr(0, equals);
            if (key != "n" && key != "d" && key != "queries" && key != "seed" && !(key == "clusters" && set.kind == "mixture")) {
                return "synthetic set " + set.kind + " has no option '" + key + "' (n, d, queries, seed" +
                       (set.kind == "mixture" ? ", clusters)." : ").");
            }
            // A repeated option keeps its last value: n=5,n=7 gives 7. An empty value gets this
            // far and is refused by readCount.
            given[key] = item.substr(equals + 1);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    struct Field {
        const char* key;
        uint64_t minimum;
        uint64_t maximum;
        uint64_t* target;
    };
    uint64_t dimension = static_cast<uint64_t>(set.dimension);
    std::vector<Field> fields = {{"n", 1, 2147483647ULL, &set.rows},
                                 {"d", 1, 65536, &dimension},
                                 {"queries", 1, 2147483647ULL, &set.queries},
                                 {"seed", 0, 999999999999ULL, &set.seed}};
    if (set.kind == "mixture") fields.push_back({"clusters", 1, 1000000, &set.clusters});
    for (const Field& field : fields) {
        const auto it = given.find(field.key);
        if (it != given.end() && !readCount(it->second, field.minimum, field.maximum, field.target)) {
            return "synthetic set " + set.kind + ": " + field.key + " needs a whole number from " +
                   std::to_string(field.minimum) + " to " + std::to_string(field.maximum) + ", not '" + it->second +
                   "'.";
        }
        // Reads the target after any override, so defaults are listed too, in the order of fields
        // and not of the text.
        set.shown.push_back({field.key, std::to_string(*field.target)});
    }
    set.dimension = static_cast<int32_t>(dimension);
    *out = std::move(set);
    return {};
}

void drawSynthetic(const SyntheticSet& set, bool queries, uint64_t first, uint64_t count, int32_t threads,
                   Dataset* out) {
    out->dimension = set.dimension;
    const auto d = static_cast<size_t>(set.dimension);
    // Sized before any thread starts, since the workers keep raw pointers into it and write
    // separate rows.
    out->values.assign(static_cast<size_t>(count) * d, 0.0F);
    const bool mixture = set.kind == "mixture";
    // Built once per call without regard to queries, so base and query rows share the same
    // clusters. The threads only read it.
    std::optional<MixtureModel> model;
    if (mixture) model.emplace(set);
    const auto work = [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            // Seeded by the row's number in the whole set, not its place in this range, so the
            // split into calls or threads does not matter.
            RowGenerator generator{rowSeed(set.seed, queries, first + i)};
            float* row = out->values.data() + static_cast<size_t>(i) * d;
            if (mixture) {
                model->draw(generator, set.dimension, row);
            } else {
                for (size_t e = 0; e < d; ++e) row[e] = static_cast<float>(generator.uniform());
            }
        }
    };
    // At most one part per started block of 1024 rows: 5000 rows on 8 threads make 5 parts. A
    // count of 0 still gives one part, which draws nothing.
    const uint64_t parts = std::max<uint64_t>(1, std::min<uint64_t>(static_cast<uint64_t>(std::max(threads, 1)), count / 1024 + 1));
    std::vector<std::thread> pool;
    // Neighbouring parts share the same rounded bound, so no row is missed or drawn twice: 5000
    // rows in 3 parts split at 1666 and 3333. The calling thread takes part 0.
    for (uint64_t p = 1; p < parts; ++p) pool.emplace_back(work, count * p / parts, count * (p + 1) / parts);
    work(0, count / parts);
    for (std::thread& thread : pool) thread.join();
}
