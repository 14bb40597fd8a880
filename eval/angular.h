// angular.h: the angular benchmark of vorn_eval, built the same on every
// run: unit vectors drawn from a mixture of von Mises-Fisher-like clusters,
// as sentence and image embeddings cluster on the sphere.
//
// The mixture: `clusters` centres uniform on the unit sphere, cluster c
// drawn with weight proportional to (c + 1)^-0.5, each with `sub` sub-
// centres (the centre plus an offset of about 0.8 x its spread); a vector
// is a sub-centre plus noise of about 0.6 x its cluster's spread, then
// normalised. A cluster's spread is `spread` x exp(0.3 N(0, 1)), and the
// noise falls off along the coordinates (the variance of coordinate j in
// proportion to (1 + j / 8)^-1.2), so that the vectors fill fewer
// directions than they have coordinates, as embeddings do. With
// norm_spread above 0 each vector is then scaled by exp(norm_spread x
// N(0, 1)), which makes inner product and cosine rank apart.
//
// Everything comes from one 64-bit Mersenne Twister seeded with seed: the
// centres first, then the base vectors; the queries come from the same
// mixture through a generator of their own (seed + 1, the centres drawn
// again from seed), so no query is a base vector. The normals are drawn by
// the polar method in double, each vector rounded to float once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datasets.h"

struct AngularSpec {
    int32_t dimension = 100;
    size_t count = 100000;
    int32_t clusters = 1000;
    int32_t sub = 8;
    double spread = 1.2;
    double norm_spread = 0.0;
    uint64_t seed = 1;
};

// The base vectors of spec (queries false), or spec.count queries drawn
// apart from them (queries true).
[[nodiscard]] Dataset angularMixture(const AngularSpec& spec, bool queries);
