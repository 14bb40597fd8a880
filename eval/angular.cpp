// angular.cpp: the von Mises-Fisher-like mixture of angular.h.
#include "angular.h"

#include <cmath>
#include <random>
#include <vector>

namespace {

// Standard normals by the polar (Marsaglia) method, in pairs, from the top
// 53 bits of each draw: the same numbers from the same generator on every
// machine with IEEE doubles and a correctly rounded sqrt (std::log is the
// one libm step).
class Normals {
public:
    explicit Normals(uint64_t seed) : gen_(seed) {}
    // The second normal of a pair is kept for the following call. uniform() neither uses nor
    // clears it, so a spare can carry over from drawMixture to the first vector, or from one
    // vector to the next.
    double next() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        for (;;) {
            // u and v are drawn in separate statements, which fixes which draw goes to which.
            const double u = 2.0 * uniform() - 1.0;
            const double v = 2.0 * uniform() - 1.0;
            const double s = u * u + v * v;
            // Points outside the unit circle are drawn again, and so is the origin, where the
            // logarithm and the division have no finite value.
            if (s >= 1.0 || s == 0.0) continue;
            const double factor = std::sqrt(-2.0 * std::log(s) / s);
            spare_ = v * factor;
            has_spare_ = true;
            return u * factor;
        }
    }
    // In [0, 1).
    double uniform() { return static_cast<double>(gen_() >> 11) * 0x1p-53; }

private:
    std::mt19937_64 gen_;
    double spare_ = 0.0;
    bool has_spare_ = false;
};

// A zero vector is left as it is, since it has no direction and the division would give NaN.
void normalise(std::vector<double>& v) {
    double sum = 0.0;
    for (const double x : v) sum += x * x;
    const double norm = std::sqrt(sum);
    if (norm > 0.0) {
        for (double& x : v) x /= norm;
    }
}

struct Mixture {
    std::vector<double> subcentres;  // clusters x sub x dimension
    std::vector<double> spreads;     // clusters
    std::vector<double> cumulative;  // clusters: the weights summed, the last 1
    std::vector<double> falloff;     // dimension: the deviation of each coordinate, squares summing to 1
};

// Takes its draws in a fixed order: for each cluster the centre, the spread, then its sub-centres.
// Base vectors and queries share a mixture only because both calls repeat this sequence from the
// same seed.
Mixture drawMixture(const AngularSpec& spec, Normals* normals) {
    const auto d = static_cast<size_t>(spec.dimension);
    const auto c = static_cast<size_t>(spec.clusters);
    const auto sub = static_cast<size_t>(spec.sub);
    Mixture mixture;
    mixture.falloff.resize(d);
    double total = 0.0;
    for (size_t j = 0; j < d; ++j) {
        mixture.falloff[j] = std::pow(1.0 + static_cast<double>(j) / 8.0, -0.6);
        total += mixture.falloff[j] * mixture.falloff[j];
    }
    // With the squares summing to 1, the noise vector has a mean squared length of deviation
    // squared, whatever the dimension.
    for (double& f : mixture.falloff) f /= std::sqrt(total);
    mixture.subcentres.resize(c * sub * d);
    mixture.spreads.resize(c);
    mixture.cumulative.resize(c);
    std::vector<double> centre(d);
    double weights = 0.0;
    for (size_t k = 0; k < c; ++k) {
        for (double& x : centre) x = normals->next();
        normalise(centre);
        mixture.spreads[k] = spec.spread * std::exp(0.3 * normals->next());
        for (size_t s = 0; s < sub; ++s) {
            double* out = &mixture.subcentres[(k * sub + s) * d];
            for (size_t j = 0; j < d; ++j) {
                out[j] = centre[j] + 0.8 * mixture.spreads[k] * mixture.falloff[j] * normals->next();
            }
        }
        // Two clusters get weights 1 and 0.7071, which become cumulative values of about 0.586 and
        // 1.
        weights += 1.0 / std::sqrt(static_cast<double>(k + 1));
        mixture.cumulative[k] = weights;
    }
    for (double& w : mixture.cumulative) w /= weights;
    if (c > 0) mixture.cumulative[c - 1] = 1.0;
    return mixture;
}

}  // namespace

Dataset angularMixture(const AngularSpec& spec, bool queries) {
    Dataset out;
    out.dimension = spec.dimension;
    // An unusable spec gives a data set with its dimension set and no vectors.
    if (spec.dimension < 1 || spec.clusters < 1 || spec.sub < 1) return out;
    const auto d = static_cast<size_t>(spec.dimension);
    const auto sub = static_cast<size_t>(spec.sub);
    Normals normals(spec.seed);
    const Mixture mixture = drawMixture(spec, &normals);
    Normals own(spec.seed + 1);
    // Base vectors go on from the state drawMixture left behind, so a change in its number of
    // draws changes them too.
    Normals& draw = queries ? own : normals;
    out.values.resize(spec.count * d);
    std::vector<double> v(d);
    for (size_t i = 0; i < spec.count; ++i) {
        const double pick = draw.uniform();
        size_t k = 0;
        size_t high = mixture.cumulative.size() - 1;
        // With cumulative values 0.586 and 1, a pick of 0.6 moves k to 1. The last value is 1 and
        // pick is below it, so k ends on a valid cluster.
        while (k < high) {  // the first cluster whose cumulative weight is above pick
            const size_t middle = (k + high) / 2;
            if (mixture.cumulative[middle] > pick) {
                high = middle;
            } else {
                k = middle + 1;
            }
        }
        const auto s = static_cast<size_t>(draw.uniform() * static_cast<double>(sub));
        // The clamp keeps the row inside cluster k, however the product rounds.
        const double* centre = &mixture.subcentres[(k * sub + (s < sub ? s : sub - 1)) * d];
        const double deviation = 0.6 * mixture.spreads[k];
        for (size_t j = 0; j < d; ++j) v[j] = centre[j] + deviation * mixture.falloff[j] * draw.next();
        normalise(v);
        // The extra draw is taken only when norm_spread is above 0, so turning it on also changes
        // the directions of the vectors after the first.
        const double scale = spec.norm_spread > 0.0 ? std::exp(spec.norm_spread * draw.next()) : 1.0;
        float* row = out.values.data() + i * d;
        for (size_t j = 0; j < d; ++j) row[j] = static_cast<float>(v[j] * scale);
    }
    return out;
}
