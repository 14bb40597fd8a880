// peers.h: the indexes vorn_eval sets beside the vorn: the classic LSH of
// lsh_methods.h, and, when vorn_eval was built with them, FAISS's
// IndexFlatL2, IndexLSH, IndexHNSWFlat and IndexIVFFlat and hnswlib's
// HierarchicalNSW.
// A peer is named on the command line as NAME[:option=value,...].
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run_configs.h"
#include "datasets.h"
#include "groundtruth.h"
#include "report.h"

struct PeerRequest {
    std::string name;              // classic-lsh, faiss-flat, faiss-lsh, faiss-hnsw or hnswlib
    std::vector<Setting> options;  // every option of the peer: those given, then the defaults
    std::vector<Setting> config;   // classic-lsh only: configuration keys of its own parameter set
};

// Parses NAME[:option=value,...], checking the name, the options the peer
// knows and their values, and filling in the options not given. Returns an
// empty string, or the error.
[[nodiscard]] std::string parsePeer(const std::string& text, PeerRequest* out);

// Whether this build of vorn_eval can run the peer (classic-lsh always can;
// the others need FAISS or hnswlib at build time).
[[nodiscard]] bool peerBuilt(const std::string& name);

// The value of a peer's option; options are filled in by parsePeer.
[[nodiscard]] std::string peerOption(const PeerRequest& peer, const std::string& key);

// Builds the FAISS or hnswlib peer from base (on one thread), answers every
// query with its k nearest, scores recall@k against truth and fills row.
// Returns an empty string, or the error (also for a peer not built in).
// The peer ranks by metric: hnswlib's L2Space or InnerProductSpace, FAISS's
// METRIC_L2 or METRIC_INNER_PRODUCT (IndexFlatIP, an inner-product
// quantiser for faiss-ivf); kCosine expects base and queries normalised
// (normaliseRows) and ranks them by inner product, as hnswlib's cosine
// space does. faiss-lsh hashes by signs whatever the metric.
[[nodiscard]] std::string measurePeer(const PeerRequest& peer, const Dataset& base, const Dataset& queries,
                                      const std::vector<int32_t>& truth, int32_t k, Row* row,
                                      Metric metric = Metric::kL2);
// The same with a row per value of a search option given as a list (ef of
// hnswlib, nprobe of faiss-ivf: "ef=10/16/32"), all from one build. With
// threads above 1, hnswlib is also built once more on that many threads
// (build_seconds_threads) and every query set answered again on them, one
// query at a time a thread (queries_per_second_threads).
[[nodiscard]] std::string measurePeerRows(const PeerRequest& peer, const Dataset& base, const Dataset& queries,
                                          const std::vector<int32_t>& truth, int32_t k, int32_t threads,
                                          std::vector<Row>* rows, Metric metric = Metric::kL2);
