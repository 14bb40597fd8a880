// cuckoo.cpp: slot tables, the kick-out insertion engine with its plain
// finder, the load report and the line loader.
#include "cuckoo.h"

#include <sys/mman.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vorn_assert.h"

InsertStats default_insert_stats = {.item_time = 0, .items_time = 0, .file_time = 0, .skipped = 0};
double& insert_item_time = default_insert_stats.item_time;
double& insert_items_time = default_insert_stats.items_time;
double& insert_file_time = default_insert_stats.file_time;

namespace {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Both failure paths of tableCreate print this, with the line that failed.
HashTable* tableCreateFailed(int line) {
    std::fprintf(stderr, "memory allocates failed, %s:%d", __FILE_NAME__, line);
    return nullptr;
}

TableItem* slotAt(HashTable* table, uint32_t position) {
    return &table->slots[position % table->size];
}

// Large slot arrays are read at random, a slot per table and step, so with
// 4 KiB pages most reads also miss the address translation cache. Asking
// for transparent huge pages over the whole 2 MiB pages inside the array
// cuts those misses where the system grants them on request; the array and
// its contents stay as they are whatever the answer.
void adviseHugePages(void* block, size_t bytes) {
    constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
    if (bytes < 2 * kHugePage) return;
    const auto first = reinterpret_cast<uintptr_t>(block);
    const uintptr_t start = (first + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (first + bytes) & ~(kHugePage - 1);
    if (end > start) static_cast<void>(madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE));
}

void releaseInfo(ReleaseFunc info_release, int32_t info) {
    info_release(reinterpret_cast<void*>(static_cast<intptr_t>(info)));
}

// Microseconds between two readings, in 32-bit signed arithmetic: the sum
// wraps modulo 2^32 (done on unsigned values) and is then read as signed.
double elapsedMicroseconds(const timeval& start, const timeval& end) {
    const uint32_t seconds = static_cast<uint32_t>(end.tv_sec) - static_cast<uint32_t>(start.tv_sec);
    const uint32_t micros = seconds * 1000000u + static_cast<uint32_t>(end.tv_usec) -
                            static_cast<uint32_t>(start.tv_usec);
    return static_cast<double>(static_cast<int32_t>(micros));
}

}  // namespace

InsertClock insertClockNow() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return InsertClock{.seconds = static_cast<int64_t>(now.tv_sec), .micros = static_cast<int64_t>(now.tv_usec)};
}

double insertClockMicroseconds(InsertClock start, InsertClock end) {
    timeval a{};
    timeval b{};
    a.tv_sec = static_cast<time_t>(start.seconds);
    a.tv_usec = static_cast<suseconds_t>(start.micros);
    b.tv_sec = static_cast<time_t>(end.seconds);
    b.tv_usec = static_cast<suseconds_t>(end.micros);
    return elapsedMicroseconds(a, b);
}

namespace {

bool fewerKicks(const CandidatePos& a, const CandidatePos& b) { return ch_comp(&a, &b) < 0; }

// Merges the sorted runs [first, middle) and [middle, last) in place by
// rotations; a record of the first run stays ahead of an equal one of the
// second. Nothing is allocated, and the depth grows with log2 of the length.
void mergeWithoutBuffer(CandidatePos* first, CandidatePos* middle, CandidatePos* last) {
    const auto len1 = middle - first;
    const auto len2 = last - middle;
    if (len1 == 0 || len2 == 0) return;
    if (len1 + len2 == 2) {
        if (fewerKicks(*middle, *first)) std::swap(*first, *middle);
        return;
    }
    CandidatePos* cut1 = nullptr;
    CandidatePos* cut2 = nullptr;
    if (len1 > len2) {
        cut1 = first + len1 / 2;
        cut2 = std::lower_bound(middle, last, *cut1, fewerKicks);
    } else {
        cut2 = middle + len2 / 2;
        cut1 = std::upper_bound(first, middle, *cut2, fewerKicks);
    }
    CandidatePos* new_middle = std::rotate(cut1, middle, cut2);
    mergeWithoutBuffer(first, cut1, new_middle);
    mergeWithoutBuffer(new_middle, cut2, last);
}

// Stable sort by ascending kick_count without allocating: insertion sort on
// short runs, which is all the usual candidate lists need, merged in place
// for long ones.
[[maybe_unused]] void sortByKicks(CandidatePos* candidates, int32_t m) {
    constexpr int32_t kRun = 16;
    for (int32_t start = 0; start < m; start += kRun) {
        const int32_t end = std::min(start + kRun, m);
        for (int32_t i = start + 1; i < end; ++i) {
            const CandidatePos record = candidates[i];
            int32_t j = i;
            for (; j > start && fewerKicks(record, candidates[j - 1]); --j) candidates[j] = candidates[j - 1];
            candidates[j] = record;
        }
    }
    for (int32_t width = kRun; width < m; width *= 2) {
        for (int32_t start = 0; start + width < m; start += 2 * width) {
            const int32_t end = std::min(start + 2 * width, m);
            mergeWithoutBuffer(candidates + start, candidates + start + width, candidates + end);
        }
    }
}

// Picks one of the first m candidates: the least kicked, ties to the record
// written first, when sorted; otherwise rand() % m, which draws even for m 1.
int32_t chooseCandidate(CandidatePos* candidates, int32_t m, bool sorted, RandomSource* random) {
    if (sorted) {
#if defined(VORN_PLAIN)
        std::stable_sort(candidates, candidates + m, fewerKicks);
#else
        sortByKicks(candidates, m);
#endif
        return 0;
    }
    return (random != nullptr ? randomSourceRand(random) : std::rand()) % m;
}

}  // namespace

namespace {

// The table of tableCreate, or null with the line that failed in *failed_line.
HashTable* makeTable(int32_t size, int* failed_line) {
    // A remainder by 0 would follow from an empty table.
    if (size < 1) {
        *failed_line = __LINE__ - 1;
        return nullptr;
    }

    MallocPtr<HashTable> table{static_cast<HashTable*>(std::malloc(sizeof(HashTable)))};
    if (!table) {
        *failed_line = __LINE__ - 2;
        return nullptr;
    }

    auto* slots = static_cast<TableItem*>(std::calloc(static_cast<size_t>(size), sizeof(TableItem)));
    if (slots == nullptr) {
        *failed_line = __LINE__ - 2;
        return nullptr;  // the record is freed on the way out
    }
    adviseHugePages(slots, static_cast<size_t>(size) * sizeof(TableItem));

    *table = HashTable{
        .slots = slots, .size = static_cast<uint32_t>(size), .used = 0, .load = 0.0f,
        .data_release = nullptr, .info_release = nullptr,
    };
    return table.release();
}

}  // namespace

HashTable* tableCreate(int32_t size) {
    int failed_line = 0;
    HashTable* table = makeTable(size, &failed_line);
    return table != nullptr ? table : tableCreateFailed(failed_line);
}

HashTable* tableCreateQuiet(int32_t size) {
    int failed_line = 0;
    return makeTable(size, &failed_line);
}

void tableRelease(HashTable* table) {
    if (table == nullptr) return;
    for (uint32_t i = 0; i < table->size; ++i) {
        const TableItem* item = &table->slots[i];
        if (item->data != nullptr && table->data_release != nullptr) table->data_release(item->data);
        if (item->info != 0 && table->info_release != nullptr) releaseInfo(table->info_release, item->info);
    }
    std::free(table->slots);
    std::free(table);
}

HashTable* tableInsert(HashTable* table, uint32_t position, void* data, int32_t info) {
    TableItem* item = slotAt(table, position);
    if (item->flag == 1) return nullptr;
    item->data = data;
    item->info = info;
    item->flag = 1;
    ++table->used;
    return table;
}

void tableRemove(HashTable* table, uint32_t position) {
    TableItem* item = slotAt(table, position);
    if (item->flag == 0) return;
    if (table->data_release != nullptr && item->data != nullptr) table->data_release(item->data);
    if (table->info_release != nullptr && item->info != 0) releaseInfo(table->info_release, item->info);
    // Cleared so that tableRelease does not hand the same values out again.
    item->data = nullptr;
    item->info = 0;
    item->flag = 0;
    --table->used;
}

void* tableGetItemData(HashTable* table, uint32_t position) {
    const TableItem* item = slotAt(table, position);
    return item->flag != 0 ? item->data : nullptr;
}

int32_t tableGetItemInfo(HashTable* table, uint32_t position) {
    const TableItem* item = slotAt(table, position);
    return item->flag != 0 ? item->info : 0;
}

void tableKickOut(HashTable* table, uint32_t position, void* new_data, int32_t new_info,
                  void** old_data, int32_t* old_info) {
    TableItem* item = slotAt(table, position);
    VORN_ASSERT(item->flag == 1);
    *old_data = item->data;
    *old_info = item->info;
    item->data = new_data;
    item->info = new_info;
    ++item->kick_count;
}

CuckooHash* cuckooInit(HashTable** tables, int32_t table_count, HashFunc* hash_funcs,
                       int32_t hash_count, int32_t max_steps, int32_t candidate_capacity) {
    if (table_count != 1 && table_count != hash_count) return nullptr;
    if (candidate_capacity < 1) return nullptr;

    MallocPtr<CuckooHash> cuckoo_hash{static_cast<CuckooHash*>(std::malloc(sizeof(CuckooHash)))};
    if (!cuckoo_hash) return nullptr;

    // calloc zeroes the scratch array and refuses a count whose byte size overflows.
    auto* candidates = static_cast<CandidatePos*>(
        std::calloc(static_cast<size_t>(candidate_capacity), sizeof(CandidatePos)));
    if (candidates == nullptr) return nullptr;  // the record is freed on the way out

    *cuckoo_hash = CuckooHash{
        .tables = tables, .table_count = table_count,
        .hash_funcs = hash_funcs, .hash_count = hash_count,
        .max_steps = max_steps,
        .candidates = candidates, .candidate_capacity = candidate_capacity,
        .find_pos = nullptr, .kick_total = 0,
        .dropped_data = nullptr, .dropped_info = 0,
        .stats = &default_insert_stats,
        .random = nullptr, .conf = nullptr, .context = nullptr, .log = nullptr, .prehashed = nullptr,
    };
    return cuckoo_hash.release();
}

void cuckooDestroy(CuckooHash* cuckoo_hash) {
    VORN_ASSERT_TEXT(cuckoo_hash != nullptr, "cuckoo_hash != ((void *)0)");
    for (int32_t i = 0; i < cuckoo_hash->table_count; ++i) {
        if (cuckoo_hash->tables[i] != nullptr) tableRelease(cuckoo_hash->tables[i]);
    }
    std::free(cuckoo_hash->hash_funcs);
    std::free(cuckoo_hash->candidates);
    std::free(cuckoo_hash);
}

namespace {

// The insertion loop of cuckooInsertItem; the steps spent are added to
// kick_total. kPlaced when the item, or the last one it displaced, found a
// slot; otherwise the item in hand is left in dropped_data and dropped_info
// (kUsedSlot: at once, when the finder gave an occupied slot as free).
PlaceOutcome placeItem(CuckooHash* cuckoo_hash, void* data, int32_t info) {
    const int32_t max_steps = cuckoo_hash->max_steps;
    const int32_t half = max_steps / 2;
    const LshConf* conf = cuckoo_hash->conf != nullptr ? cuckoo_hash->conf : global_lsh_param->conf;
    const bool sorted_choice = conf->optimize_kickout == 1;
    RandomSource* random = cuckoo_hash->random;
    CuckooLog* log = cuckoo_hash->log;
    CandidatePos* candidates = cuckoo_hash->candidates;
    bool kicked = false;
    CandidatePos last_filled{};
    int32_t budget = max_steps;

    while (budget >= 0) {
        const int32_t n = cuckoo_hash->find_pos(cuckoo_hash, candidates, data);
        const bool least_kicked = sorted_choice && budget < half;
        if (n > 0) {
            const CandidatePos& chosen = candidates[chooseCandidate(candidates, n, least_kicked, random)];
            if (tableInsert(cuckoo_hash->tables[chosen.table_index], static_cast<uint32_t>(chosen.pos), data,
                            info) == nullptr) {
                cuckoo_hash->dropped_data = data;
                cuckoo_hash->dropped_info = info;
                return PlaceOutcome::kUsedSlot;
            }
            if (log != nullptr) {
                log->placed_table = chosen.table_index;
                log->placed_pos = chosen.pos;
            }
            break;  // the budget keeps the value of this step
        }
        if (budget != 0 && n != 0) {
            const int32_t m = -n;
            int32_t choice = chooseCandidate(candidates, m, least_kicked, random);
            // Never put the item just displaced straight back where it came
            // from; with one candidate the wrap lands on it all the same.
            if (kicked && candidates[choice].table_index == last_filled.table_index &&
                candidates[choice].pos == last_filled.pos) {
                choice = (choice + 1) % m;
            }
            const CandidatePos chosen = candidates[choice];
            void* old_data = nullptr;
            int32_t old_info = 0;
            tableKickOut(cuckoo_hash->tables[chosen.table_index], static_cast<uint32_t>(chosen.pos), data,
                         info, &old_data, &old_info);
            if (log != nullptr) {
                VORN_ASSERT(log->count < log->capacity);
                log->moves[log->count++] = CuckooMove{
                    .table_index = chosen.table_index, .pos = chosen.pos, .data = old_data, .info = old_info,
                };
            }
            data = old_data;
            info = old_info;
            last_filled = CandidatePos{
                .pos = chosen.pos, .hash_index = chosen.hash_index, .table_index = chosen.table_index,
                .kick_count = 0,
            };
            kicked = true;
        }
        --budget;
    }
    // The steps spent, a 32-bit signed difference (wrapping) sign-extended.
    const auto spent = static_cast<int32_t>(static_cast<uint32_t>(max_steps) - static_cast<uint32_t>(budget));
    cuckoo_hash->kick_total += static_cast<int64_t>(spent);

    if (budget < 0) {
        cuckoo_hash->dropped_data = data;
        cuckoo_hash->dropped_info = info;
        return PlaceOutcome::kNoSlot;
    }
    return PlaceOutcome::kPlaced;
}

// The programs' ending for a finder that gave an occupied slot as free.
CuckooHash* placedOrExit(CuckooHash* cuckoo_hash, PlaceOutcome outcome) {
    if (outcome == PlaceOutcome::kUsedSlot) {
        std::fputs("Error: insert used position, have to exit!\n", stderr);
        std::exit(-1);
    }
    return outcome == PlaceOutcome::kPlaced ? cuckoo_hash : nullptr;
}

}  // namespace

PlaceOutcome cuckooTryPlace(CuckooHash* cuckoo_hash, void* data, int32_t info) {
    cuckoo_hash->dropped_data = nullptr;
    cuckoo_hash->dropped_info = 0;
    if (cuckoo_hash->find_pos == nullptr) {
        cuckoo_hash->dropped_data = data;
        cuckoo_hash->dropped_info = info;
        return PlaceOutcome::kNoSlot;
    }
    return placeItem(cuckoo_hash, data, info);
}

CuckooHash* cuckooPlaceItem(CuckooHash* cuckoo_hash, void* data, int32_t info) {
    cuckoo_hash->dropped_data = nullptr;
    cuckoo_hash->dropped_info = 0;
    if (cuckoo_hash->find_pos == nullptr) {
        cuckoo_hash->dropped_data = data;
        cuckoo_hash->dropped_info = info;
        return nullptr;
    }
    return placedOrExit(cuckoo_hash, placeItem(cuckoo_hash, data, info));
}

CuckooHash* cuckooInsertItem(CuckooHash* cuckoo_hash, void* data, int32_t info) {
    cuckoo_hash->dropped_data = nullptr;
    cuckoo_hash->dropped_info = 0;
    if (cuckoo_hash->find_pos == nullptr) {
        cuckoo_hash->dropped_data = data;
        cuckoo_hash->dropped_info = info;
        return nullptr;
    }
    timeval start{};
    gettimeofday(&start, nullptr);
    const PlaceOutcome outcome = placeItem(cuckoo_hash, data, info);
    if (outcome == PlaceOutcome::kUsedSlot) return placedOrExit(cuckoo_hash, outcome);
    timeval end{};
    gettimeofday(&end, nullptr);
    InsertStats* stats = cuckoo_hash->stats;
    stats->item_time = elapsedMicroseconds(start, end);
    stats->items_time += stats->item_time;
    return outcome == PlaceOutcome::kPlaced ? cuckoo_hash : nullptr;
}

void cuckooUndo(CuckooHash* cuckoo_hash, CuckooLog* log) {
    VORN_ASSERT(cuckoo_hash != nullptr);
    VORN_ASSERT(log != nullptr);
    for (int32_t i = log->count - 1; i >= 0; --i) {
        const CuckooMove& move = log->moves[i];
        TableItem* item = slotAt(cuckoo_hash->tables[move.table_index], static_cast<uint32_t>(move.pos));
        VORN_ASSERT(item->flag == 1);
        item->data = move.data;
        item->info = move.info;
        --item->kick_count;
    }
    log->count = 0;
    log->placed_table = -1;
}

int32_t cuckooFindPos(CuckooHash* cuckoo_hash, CandidatePos* candidates, void* data) {
    int32_t front = 0;
    int32_t back = cuckoo_hash->hash_count - 1;
    for (int32_t k = 0; k < cuckoo_hash->hash_count; ++k) {
        const int32_t table_index = cuckoo_hash->table_count == 1 ? 0 : k;
        const HashTable* table = cuckoo_hash->tables[table_index];
        const uint32_t pos = static_cast<uint32_t>(cuckoo_hash->hash_funcs[k](data, 0)) % table->size;
        // Free buckets fill the array from the front, occupied ones from the back.
        CandidatePos* record = table->slots[pos].flag == 1 ? &candidates[back--] : &candidates[front++];
        record->pos = static_cast<int32_t>(pos);
        record->hash_index = k;
        record->table_index = table_index;
    }
    return front != 0 ? front : -cuckoo_hash->hash_count;
}

int ch_comp(const void* x, const void* y) {
    const auto* a = static_cast<const CandidatePos*>(x);
    const auto* b = static_cast<const CandidatePos*>(y);
    return static_cast<int32_t>(static_cast<uint32_t>(a->kick_count) - static_cast<uint32_t>(b->kick_count));
}

void cuckooReport(CuckooHash* cuckoo_hash) {
    std::fputs("\t size \t used \t load\n", stdout);
    uint32_t size_sum = 0;
    uint32_t used_sum = 0;
    for (int32_t i = 0; i < cuckoo_hash->table_count; ++i) {
        const HashTable* table = cuckoo_hash->tables[i];
        const auto load = static_cast<float>(static_cast<double>(table->used) / static_cast<double>(table->size));
        std::printf("table%d\t%ld\t%ld\t%f\n", i, static_cast<long>(table->size), static_cast<long>(table->used),
                    static_cast<double>(load));
        size_sum += table->size;
        used_sum += table->used;
    }
    std::printf("SUM\t%ld\t%ld\t%f\n", static_cast<long>(size_sum), static_cast<long>(used_sum),
                static_cast<double>(used_sum) / static_cast<double>(size_sum));
    std::printf("Kick out Times : %lld\n", static_cast<long long>(cuckoo_hash->kick_total));
    const InsertStats* stats = cuckoo_hash->stats;
    std::printf("Insert Items Time: %.2lfus\n", stats->items_time);
    std::printf("Insert Item Time(last one) : %.2lfns\n", stats->item_time * 1000.0);
}

CuckooHash* cuckooInsertFile(CuckooHash* cuckoo_hash, const char* path) {
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        std::fprintf(stderr, "can't open file %s\n", path);
        return nullptr;
    }

    timeval start{};
    gettimeofday(&start, nullptr);
    cuckoo_hash->stats->items_time = 0;

    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        const size_t length = std::strlen(buffer);
        if (length == 0) continue;  // a piece that begins with a zero byte has no character to give up

        auto* line = static_cast<char*>(std::malloc(length));
        if (line == nullptr) {
            std::fputs("Allocate memory failed: exit!\n", stderr);
            std::exit(-1);
        }
        std::memcpy(line, buffer, length);
        line[length - 1] = '\0';
        if (cuckooInsertItem(cuckoo_hash, line, 0) == nullptr) {
            // The string left in hand is in no table. It is one of the lines
            // this loader allocated when every stored item came from here
            // (or from malloc in general), so it is freed rather than leaked.
            std::free(cuckoo_hash->dropped_data);
            cuckoo_hash->dropped_data = nullptr;
            cuckoo_hash->dropped_info = 0;
            break;
        }
    }

    timeval end{};
    gettimeofday(&end, nullptr);
    cuckoo_hash->stats->file_time = elapsedMicroseconds(start, end);
    std::fclose(file);
    return cuckoo_hash;
}
