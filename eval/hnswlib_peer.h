// hnswlib_peer.h: hnswlib's HierarchicalNSW behind a narrow interface, so
// that the one unit including hnswlib is compiled the way hnswlib's users
// compile it (-O3 -march=native by default, VORN_EVAL_HNSWLIB_FLAGS), apart
// from the project's own flags, and nothing of hnswlib reaches the rest of
// vorn_eval.
#pragma once

#include <cstddef>
#include <cstdint>

class HnswlibGraph {
public:
    // An empty graph for up to capacity rows of dimension floats, squared L2
    // (hnswlib's "l2" space), or with inner_product the inner product
    // (its "ip" space; its "cosine" is the same on normalised rows).
    HnswlibGraph(size_t dimension, size_t capacity, size_t m, size_t ef_construction, bool inner_product = false);
    ~HnswlibGraph();
    HnswlibGraph(const HnswlibGraph&) = delete;
    HnswlibGraph& operator=(const HnswlibGraph&) = delete;

    // Adds row under label; any number of threads may add at once.
    void add(const float* row, size_t label);
    // The beam width of the searches that follow.
    void setEf(size_t ef);
    // The labels of the k nearest rows to query, nearest first, into out
    // (k entries, -1 beyond the rows found). Any number of threads at once.
    void search(const float* query, size_t k, int32_t* out) const;
    // What a saved graph holds: every row's level-0 block and the upper
    // levels' links of the rows that have some.
    [[nodiscard]] size_t bytes() const;

    // How this unit was compiled: compiler and flags, one line.
    [[nodiscard]] static const char* compiled();

private:
    struct Impl;
    Impl* impl_;
};
