// hnswlib_peer.cpp: the only unit that includes hnswlib (see hnswlib_peer.h).
#include "hnswlib_peer.h"

#include <hnswlib/hnswlib.h>

#include <memory>

#ifndef VORN_EVAL_HNSWLIB_FLAGS
// Builds and searches an hnswlib graph behind an opaque Impl, so callers need none of its headers.
// Rows are added first, then setEf chooses the beam width for the searches, whose results are
// turned into a plain array of labels.
#define VORN_EVAL_HNSWLIB_FLAGS "the build type's flags"
#endif

namespace {

std::unique_ptr<hnswlib::SpaceInterface<float>> makeSpace(size_t dimension, bool inner_product) {
    if (inner_product) return std::make_unique<hnswlib::InnerProductSpace>(dimension);
    return std::make_unique<hnswlib::L2Space>(dimension);
}

}  // namespace

struct HnswlibGraph::Impl {
    // space must stay declared before graph: members are built in this order and destroyed in
    // reverse, and the graph is given a pointer to it.
    std::unique_ptr<hnswlib::SpaceInterface<float>> space;
    hnswlib::HierarchicalNSW<float> graph;
    Impl(size_t dimension, size_t capacity, size_t m, size_t ef_construction, bool inner_product)
        : space(makeSpace(dimension, inner_product)), graph(space.get(), capacity, m, ef_construction) {}
};

HnswlibGraph::HnswlibGraph(size_t dimension, size_t capacity, size_t m, size_t ef_construction, bool inner_product)
    : impl_(new Impl(dimension, capacity, m, ef_construction, inner_product)) {}

// Impl is complete only in this unit, so the delete belongs here.
HnswlibGraph::~HnswlibGraph() { delete impl_; }

void HnswlibGraph::add(const float* row, size_t label) { impl_->graph.addPoint(row, label); }

void HnswlibGraph::setEf(size_t ef) { impl_->graph.setEf(ef); }

void HnswlibGraph::search(const float* query, size_t k, int32_t* out) const {
    auto result = impl_->graph.searchKnn(query, k);
    for (size_t place = 0; place < k; ++place) out[place] = -1;
    // The queue holds the farthest on top: fill the answer from its end.
    for (size_t place = result.size(); place > 0; --place) {
        // With k = 4 and three results, places 2, 1, 0 are filled and place 3 keeps its -1.
        out[place - 1] = static_cast<int32_t>(result.top().second);
        result.pop();
    }
}

size_t HnswlibGraph::bytes() const {
    const auto& graph = impl_->graph;
    size_t total = graph.cur_element_count * graph.size_data_per_element_;
    for (size_t i = 0; i < graph.cur_element_count; ++i) {
        // Rows at level 0 have no upper links to count.
        if (graph.element_levels_[i] > 0) {
            total += graph.size_links_per_element_ * static_cast<size_t>(graph.element_levels_[i]);
        }
    }
    return total;
}

const char* HnswlibGraph::compiled() {
#if defined(__clang__)
    // Clang also defines __GNUC__, so it is tested first. The pieces are joined at compile time,
    // so the flags macro must be a string literal.
    return "clang " __clang_version__ ", " VORN_EVAL_HNSWLIB_FLAGS;
#elif defined(__GNUC__)
    return "gcc " __VERSION__ ", " VORN_EVAL_HNSWLIB_FLAGS;
#else
    return VORN_EVAL_HNSWLIB_FLAGS;
#endif
}
