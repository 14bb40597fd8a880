// vorn.h: the locality-aware LSH index. L slot tables, table t keyed by LSH
// family t; a vector may settle within offset slots of one of its buckets,
// and a neighbour query lists the stored vectors around the query's buckets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cuckoo.h"
#include "lsh.h"

// The skip count of default_insert_stats, which vornReport prints for the
// engines timed there; nothing changes it.
extern long& skip_counter;

// The candidates of one query, owned by the caller.
struct NNResult {
    int32_t num;    // candidates found
    void** data;    // the stored vectors themselves, still the index's
    int32_t* info;  // info stored beside each
};

// The caller's key and one stored item; greater than 0 means "this is it".
using CompareFunc = int32_t (*)(void* key, void* data);

// Builds and publishes the parameter set from the configuration file.
// 1 on success; -1 when the set cannot be built (the messages are on stderr).
[[nodiscard]] int32_t initVornParam(const char* path);
// initVornParam for configuration text held in memory (name stands for it
// in the messages), printing nothing: 1, or -1 with the sentences
// initVornParam would print (joined by newlines, none at the end) in *error
// and global_lsh_param unchanged.
[[nodiscard]] int32_t publishVornParam(std::string_view text, const char* name, std::string* error);
// L tables of size slots with the given release callbacks, table t at index
// t; the array is the caller's to free once the index is destroyed. Null,
// with "create hash tables failed." on stderr and nothing left behind.
[[nodiscard]] HashTable** hashTablesCreate(ReleaseFunc data_release, ReleaseFunc info_release);
// The index over those tables, with computeLsh for every table and the
// locality-aware finder; null with "create vorn failed." on stderr.
[[nodiscard]] CuckooHash* vornCreate(HashTable** tables);
// cuckooInsertItem, nothing more.
[[nodiscard]] CuckooHash* vornInsertItem(CuckooHash* vorn, void* data, int32_t info);
// The locality-aware finder: the free buckets; else the free neighbours
// within offset; else every occupied candidate (as a negative count).
int32_t vornFindOptPos(CuckooHash* vorn, CandidatePos* candidates, void* data);
// vornFindOptPos for an item whose bucket in table t is buckets[t] (already
// reduced by the table's size), with the window offset given: reads neither
// the item nor global_lsh_param, so an index that hashes its own items, with
// its own parameter set, finds the same candidates through it.
int32_t vornFindFromBuckets(CuckooHash* vorn, CandidatePos* candidates, const uint32_t* buckets, int32_t offset);
// An item hashed ahead of its insertion by vornHashAhead: its bucket in
// every table, already reduced by the table's size, and the projection
// values that hashing it leaves in the working array (k doubles).
struct VornPrehashed {
    const void* data;
    const uint32_t* buckets;
    const double* hash_values;
};
// Hashes data for every table at once with scratch (made for
// global_lsh_param), writing its buckets (l entries) and the working array's
// values (k entries), and asks for each bucket's slot to be
// fetched into the cache, so that a loader can hash a few vectors before it
// inserts them. False, writing nothing, when the index is not hashed all at
// once (a test's stub hash functions, a finder of its own, no kernel).
[[nodiscard]] bool vornHashAhead(const CuckooHash* vorn, LshScratch* scratch, const float* data, uint32_t* buckets,
                                 double* hash_values);
// cuckooPlaceItem (untimed) for an item of vornHashAhead: its first step
// takes the buckets and leaves the working array as hashing it would; the
// steps after it hash the items they displace as usual. The index ends
// exactly as vornInsertItem would leave it, stats aside.
[[nodiscard]] CuckooHash* vornPlacePrehashed(CuckooHash* vorn, const VornPrehashed& item, int32_t info);
// The skip line of the engine's stats, then the cuckoo report.
void vornReport(CuckooHash* vorn);
// Destroys the index and every vector still stored. Null aborts.
void vornDestroy(CuckooHash* vorn);
// Releases global_lsh_param.
void freeVornParam();

// Every stored item within offset of the query's bucket in each table,
// table 0 first and each table from the highest position down; null when
// memory runs out.
[[nodiscard]] NNResult* vornGetNN(CuckooHash* vorn, void* query);
// Releases a result, not the vectors it points to. Null is ignored.
void freeNNResult(NNResult* result);
// The first item in the query's region that compare accepts, or null.
[[nodiscard]] void* vornGetItem(CuckooHash* vorn, void* key, CompareFunc compare);
// Offers the first occupied slot of the key's region to compare and removes
// it when accepted. The index when such a slot exists and compare is given,
// whether or not it was removed; null otherwise.
CuckooHash* vornRemoveItem(CuckooHash* vorn, void* key, CompareFunc compare);

// Euclidean distance of the first n components, accumulated in float.
[[nodiscard]] float computeDistance(const float* a, const float* b, int32_t n);
