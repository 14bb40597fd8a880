// vorn.cpp: the locality-aware LSH index: tables keyed by LSH families, the
// finder that lets a vector settle near its buckets, and the searches.
#include "vorn.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lsh_kernel.h"
#include "vorn_assert.h"

long& skip_counter = default_insert_stats.skipped;

namespace {

// Candidates one vector can have: L buckets plus 2 x offset neighbours each.
// -1 when that count is below 1 or beyond an int32_t, so that no caller ever
// sizes an array with a wrapped product.
int32_t candidateCapacity(int32_t l, int32_t offset) {
    const int64_t capacity = static_cast<int64_t>(l) * (2 * static_cast<int64_t>(offset) + 1);
    if (capacity < 1 || capacity > std::numeric_limits<int32_t>::max()) return -1;
    return static_cast<int32_t>(capacity);
}

// The slot of data in table t: hash function t's value read as unsigned.
uint32_t bucketOf(const CuckooHash* vorn, int32_t t, void* data) {
    return static_cast<uint32_t>(vorn->hash_funcs[t](data, t)) % vorn->tables[t]->size;
}

#if !defined(VORN_PLAIN)
// value % divisor by multiplications (Lemire, Kaser and Kurz, "Faster
// remainder by direct computation", 2019): with magic = 2^64 / divisor
// rounded up, the low 64 bits of magic x value, times divisor, carry the
// remainder in their top 64 bits, for every 32-bit value and divisor >= 1.
uint64_t remainderMagic(uint32_t divisor) { return ~uint64_t{0} / divisor + 1; }

uint32_t fastRemainder(uint32_t value, uint32_t divisor, uint64_t magic) {
    const uint64_t low = magic * value;
    // The top 64 bits of the 96-bit low x divisor, in two 64-bit products
    // whose sum cannot overflow.
    const uint64_t upper = (low >> 32) * divisor;
    const uint64_t lower = (low & 0xFFFFFFFFu) * divisor;
    return static_cast<uint32_t>((upper + (lower >> 32)) >> 32);
}
#endif

// The buckets of data in every table, computed in one pass over the vector
// when every table hashes with computeLsh (tests put stubs in some), with
// each bucket's slot fetched ahead of its first look. Null when the tables
// must be hashed one by one, as the programs built with VORN_PLAIN always do.
#if !defined(VORN_PLAIN)
// Whether every table of vorn is hashed by computeLsh on global_lsh_param's
// kernel, so that one pass over a vector gives all its buckets.
bool hashedAllAtOnce(const CuckooHash* vorn) {
    const int32_t l = vorn->hash_count;
    const LshKernel* kernel = global_lsh_param->kernel;
    if (kernel == nullptr || kernel->l != l || global_lsh_param->conf->l != l || vorn->table_count != l) {
        return false;
    }
    for (int32_t t = 0; t < l; ++t) {
        if (vorn->hash_funcs[t] != computeLsh) return false;
    }
    return true;
}

// Reduces every table's value by the table's size and asks for each
// bucket's slot: into the first-level cache for an item about to be placed,
// into the second for one hashed ahead (see vornHashAhead), all of the slot
// where it straddles two lines. The slots around the buckets are not asked
// for: an insertion reads them only when every bucket is taken, a few times
// in a hundred on a loaded index.
void reduceBuckets(const CuckooHash* vorn, uint32_t* buckets, bool ahead) {
    // The tables of an index share one size, so the divisor's magic number
    // is worked out once a call and each remainder is two multiplications.
    uint32_t divisor = 1;
    uint64_t magic = 0;
    for (int32_t t = 0; t < vorn->hash_count; ++t) {
        const HashTable* table = vorn->tables[t];
        if (table->size != divisor) {
            divisor = table->size;
            magic = remainderMagic(divisor);
        }
        buckets[t] = fastRemainder(buckets[t], divisor, magic);
        const auto* slot = reinterpret_cast<const char*>(&table->slots[buckets[t]]);
        if (!ahead) {
            __builtin_prefetch(slot);
            continue;
        }
        __builtin_prefetch(slot, 0, 2);
        constexpr uintptr_t kLine = 64;
        if ((reinterpret_cast<uintptr_t>(slot) & (kLine - 1)) > kLine - sizeof(TableItem)) {
            __builtin_prefetch(slot + sizeof(TableItem) - 1, 0, 2);
        }
    }
}
#endif

const uint32_t* allBuckets(const CuckooHash* vorn, void* data) {
#if defined(VORN_PLAIN)
    static_cast<void>(vorn);
    static_cast<void>(data);
    return nullptr;
#else
    if (!hashedAllAtOnce(vorn)) return nullptr;
    uint32_t* buckets = global_lsh_param->kernel->values;
    computeLshAll(static_cast<const float*>(data), buckets);
    reduceBuckets(vorn, buckets, false);
    return buckets;
#endif
}

// Walks the region of key: for every table in ascending order, the positions
// from bucket + offset down to bucket - offset that lie inside the table, and
// of those only the occupied slots. visit(table, position, slot) returns true
// to end the walk; the result says whether it did.
template <typename Visit>
bool scanRegion(CuckooHash* vorn, void* key, Visit visit) {
    const int64_t off = global_lsh_param->conf->offset;
    const uint32_t* buckets = allBuckets(vorn, key);
    for (int32_t t = 0; t < vorn->table_count; ++t) {
        HashTable* table = vorn->tables[t];
        const int64_t b = buckets != nullptr ? buckets[t] : bucketOf(vorn, t, key);
        const int64_t high = std::min(b + off, static_cast<int64_t>(table->size) - 1);
        const int64_t low = std::max(b - off, int64_t{0});
        for (int64_t p = high; p >= low; --p) {
            const auto position = static_cast<uint32_t>(p);
            if (table->slots[position].flag != 1) continue;
            if (!visit(table, position, table->slots[position])) continue;
            // Table by table, the last hash computed would have been this
            // table's: leave the working array as that call leaves it.
            if (buckets != nullptr && t != vorn->table_count - 1) static_cast<void>(computeLsh(key, t));
            return true;
        }
    }
    return false;
}

}  // namespace

int32_t initVornParam(const char* path) {
    LshParam* const previous = global_lsh_param;
    LshParam* param = initLshParam(path);
    if (param == nullptr) return -1;
    // A key absent from the file leaves its field 0; the buckets divide by
    // size and every vector needs at least one element.
    bool complete = true;
    if (param->conf->size < 1) {
        std::fprintf(stderr, "param size is missing from %s: it must be 1 or more.\n", path);
        complete = false;
    }
    if (param->conf->dimension < 1) {
        std::fprintf(stderr, "param dimension is missing from %s: it must be 1 or more.\n", path);
        complete = false;
    }
    if (!complete) {
        freeLshParam(param);
        global_lsh_param = previous;
        return -1;
    }
    return 1;
}

int32_t publishVornParam(std::string_view text, const char* name, std::string* error) {
    LshParam* const previous = global_lsh_param;
    LshParam* param = publishLshParam(text, name, error);
    if (param == nullptr) return -1;
    error->clear();
    const auto missing = [&](const char* key) {
        if (!error->empty()) *error += "\n";
        *error += std::string("param ") + key + " is missing from " + name + ": it must be 1 or more.";
    };
    if (param->conf->size < 1) missing("size");
    if (param->conf->dimension < 1) missing("dimension");
    if (error->empty()) return 1;
    freeLshParam(param);
    global_lsh_param = previous;
    return -1;
}

HashTable** hashTablesCreate(ReleaseFunc data_release, ReleaseFunc info_release) {
    const int32_t l = global_lsh_param->conf->l;
    const int32_t size = global_lsh_param->conf->size;
    HashTable** tables = nullptr;
    if (l >= 1 && size >= 1) {
        tables = static_cast<HashTable**>(std::calloc(static_cast<size_t>(l), sizeof(HashTable*)));
    }
    if (tables == nullptr) {
        std::fputs("create hash tables failed.\n", stderr);
        return nullptr;
    }
    for (int32_t t = 0; t < l; ++t) {
        HashTable* table = tableCreate(size);
        if (table == nullptr) {
            for (int32_t made = 0; made < t; ++made) tableRelease(tables[made]);
            std::free(tables);
            std::fputs("create hash tables failed.\n", stderr);
            return nullptr;
        }
        table->data_release = data_release;
        table->info_release = info_release;
        tables[t] = table;
    }
    return tables;
}

CuckooHash* vornCreate(HashTable** tables) {
    const LshConf* conf = global_lsh_param->conf;
    const int32_t l = conf->l;
    const int32_t capacity = candidateCapacity(l, conf->offset);
    HashFunc* funcs = nullptr;
    if (capacity > 0) {
        funcs = static_cast<HashFunc*>(std::calloc(static_cast<size_t>(l), sizeof(HashFunc)));
    }
    if (funcs != nullptr) {
        for (int32_t t = 0; t < l; ++t) funcs[t] = computeLsh;
        CuckooHash* vorn = cuckooInit(tables, l, funcs, l, conf->max_steps, capacity);
        if (vorn != nullptr) {
            vorn->find_pos = vornFindOptPos;
            return vorn;
        }
        std::free(funcs);  // a failed cuckooInit leaves the functions with us
    }
    std::fputs("create vorn failed.\n", stderr);
    return nullptr;
}

CuckooHash* vornInsertItem(CuckooHash* vorn, void* data, int32_t info) {
    return cuckooInsertItem(vorn, data, info);
}

namespace {

// The locality-aware finder once bucket_of(t) gives the item's bucket in table t.
template <typename BucketOf>
int32_t findNear(CuckooHash* vorn, CandidatePos* candidates, int64_t off, BucketOf bucket_of) {
    const int32_t l = vorn->hash_count;
    const int32_t cap = vorn->candidate_capacity;
    HashTable* const* tables = vorn->tables;

    // The buckets: free ones from the front in table order, occupied ones
    // from the back, so that record j ends up holding table L - 1 - j.
    int32_t front = 0;
    int32_t back = l - 1;
    for (int32_t t = 0; t < l; ++t) {
        const uint32_t b = bucket_of(t);
        const TableItem& slot = tables[t]->slots[b];
        const CandidatePos record{.pos = static_cast<int32_t>(b), .hash_index = t, .table_index = t,
                                  .kick_count = slot.kick_count};
        if (slot.flag == 1) {
            candidates[back--] = record;
        } else {
            candidates[front++] = record;
        }
    }
    if (front > 0) return front;

    // Every bucket is taken: the neighbourhoods, each from its highest
    // position down. Occupied neighbours grow up after the buckets, free ones
    // down from the end of the array; the two regions never meet because at
    // most 2 x offset neighbours per bucket are stored.
    int32_t next = l;
    back = cap - 1;
    int32_t free_count = 0;
    for (int32_t j = 0; j < l; ++j) {
        const int64_t b = candidates[j].pos;
        const int32_t f = candidates[j].hash_index;
        const int32_t t = candidates[j].table_index;
        const TableItem* slots = tables[t]->slots;
        const int64_t high = std::min(b + off, static_cast<int64_t>(tables[t]->size) - 1);
        const int64_t low = std::max(b - off, int64_t{0});
        for (int64_t p = high; p >= low; --p) {
            if (p == b) continue;
            const TableItem& slot = slots[p];
            const CandidatePos record{.pos = static_cast<int32_t>(p), .hash_index = f,
                                      .table_index = t, .kick_count = slot.kick_count};
            if (slot.flag == 1) {
                candidates[next++] = record;
            } else {
                candidates[back--] = record;
                ++free_count;
            }
        }
    }
    if (free_count == 0) return -next;

    // Stored backwards, the free records read in ascending table order and
    // ascending position once moved to the front.
    for (int32_t i = 0; i < free_count; ++i) candidates[i] = candidates[cap - free_count + i];
    return free_count;
}

}  // namespace

int32_t vornFindOptPos(CuckooHash* vorn, CandidatePos* candidates, void* data) {
    const auto* ahead = static_cast<const VornPrehashed*>(vorn->prehashed);
    const uint32_t* buckets = nullptr;
    if (ahead != nullptr && ahead->data == data) {
        // Hashed before the insertion began: the working array as hashing
        // it here would leave it.
        vorn->prehashed = nullptr;
        buckets = ahead->buckets;
        const int32_t k = global_lsh_param->conf->k;
        if (k > 0) std::memcpy(global_lsh_param->hash_values, ahead->hash_values, static_cast<size_t>(k) * sizeof(double));
    } else {
        buckets = allBuckets(vorn, data);
    }
    return findNear(vorn, candidates, global_lsh_param->conf->offset, [&](int32_t t) {
        return buckets != nullptr ? buckets[t] : bucketOf(vorn, t, data);
    });
}

bool vornHashAhead(const CuckooHash* vorn, LshScratch* scratch, const float* data, uint32_t* buckets,
                   double* hash_values) {
#if defined(VORN_PLAIN)
    static_cast<void>(vorn);
    static_cast<void>(scratch);
    static_cast<void>(data);
    static_cast<void>(buckets);
    static_cast<void>(hash_values);
    return false;
#else
    if (vorn->find_pos != vornFindOptPos || !hashedAllAtOnce(vorn)) return false;
    computeLshAllWith(global_lsh_param, scratch, data, buckets);
    const int32_t k = global_lsh_param->conf->k;
    if (k > 0) std::memcpy(hash_values, scratch->hash_values, static_cast<size_t>(k) * sizeof(double));
    reduceBuckets(vorn, buckets, true);
    return true;
#endif
}

CuckooHash* vornPlacePrehashed(CuckooHash* vorn, const VornPrehashed& item, int32_t info) {
    vorn->prehashed = &item;
    CuckooHash* placed = cuckooPlaceItem(vorn, const_cast<void*>(item.data), info);
    vorn->prehashed = nullptr;
    return placed;
}

int32_t vornFindFromBuckets(CuckooHash* vorn, CandidatePos* candidates, const uint32_t* buckets, int32_t offset) {
    return findNear(vorn, candidates, offset, [&](int32_t t) { return buckets[t]; });
}

void vornReport(CuckooHash* vorn) {
    std::printf("total %ld data skiped.\n", vorn->stats->skipped);
    cuckooReport(vorn);
}

void vornDestroy(CuckooHash* vorn) {
    // The message shows the expression as C writes it.
    VORN_ASSERT_TEXT(vorn != nullptr, "vorn != ((void *)0)");
    cuckooDestroy(vorn);
}

void freeVornParam() { freeLshParam(global_lsh_param); }

NNResult* vornGetNN(CuckooHash* vorn, void* query) {
    const int32_t capacity = candidateCapacity(vorn->hash_count, global_lsh_param->conf->offset);
    if (capacity < 1) return nullptr;
    auto* result = static_cast<NNResult*>(std::malloc(sizeof(NNResult)));
    if (result == nullptr) return nullptr;
    auto* data = static_cast<void**>(std::calloc(static_cast<size_t>(capacity), sizeof(void*)));
    if (data == nullptr) {
        std::free(result);
        return nullptr;
    }
    auto* info = static_cast<int32_t*>(std::calloc(static_cast<size_t>(capacity), sizeof(int32_t)));
    if (info == nullptr) {
        std::free(data);
        std::free(result);
        return nullptr;
    }
    int32_t n = 0;
    scanRegion(vorn, query, [&](HashTable*, uint32_t, const TableItem& slot) {
        data[n] = slot.data;
        info[n] = slot.info;
        ++n;
        return false;
    });
    *result = NNResult{.num = n, .data = data, .info = info};
    return result;
}

void freeNNResult(NNResult* result) {
    if (result == nullptr) return;
    std::free(result->data);
    std::free(result->info);
    std::free(result);
}

void* vornGetItem(CuckooHash* vorn, void* key, CompareFunc compare) {
    if (compare == nullptr) return nullptr;
    void* found = nullptr;
    scanRegion(vorn, key, [&](HashTable*, uint32_t, const TableItem& slot) {
        if (compare(key, slot.data) <= 0) return false;
        found = slot.data;
        return true;
    });
    return found;
}

CuckooHash* vornRemoveItem(CuckooHash* vorn, void* key, CompareFunc compare) {
    HashTable* table = nullptr;
    uint32_t position = 0;
    void* data = nullptr;
    const bool met = scanRegion(vorn, key, [&](HashTable* in, uint32_t at, const TableItem& slot) {
        table = in;
        position = at;
        data = slot.data;
        return true;
    });
    if (!met || compare == nullptr) return nullptr;
    // Only the first occupied slot of the region is offered.
    if (compare(key, data) > 0) tableRemove(table, position);
    return vorn;
}

float computeDistance(const float* a, const float* b, int32_t n) {
    float sum = 0.0F;
    for (int32_t i = 0; i < n; ++i) {
        const double difference = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum = static_cast<float>(static_cast<double>(sum) + difference * difference);
    }
    return static_cast<float>(std::sqrt(static_cast<double>(sum)));
}
