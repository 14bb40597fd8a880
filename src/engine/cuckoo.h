// cuckoo.h: fixed-size slot tables and the multi-table cuckoo engine that
// places items in them through a pluggable position finder, with its report
// and a loader of text lines.
#pragma once

#include <cstdint>
#include <type_traits>

#include "lsh.h"

// Called on a slot's data, or on its info widened to a pointer, when the
// slot is removed or its table released.
using ReleaseFunc = void (*)(void* value);

// One slot. A removed slot holds null data and info 0.
struct TableItem {
    void* data;          // the stored item; the table never looks inside it
    int8_t flag;         // 1 occupied, 0 free
    int32_t info;        // payload kept beside the item
    int32_t kick_count;  // displacements this slot has seen; never reset
};
static_assert(std::is_trivially_copyable_v<TableItem> && std::is_standard_layout_v<TableItem>);

struct HashTable {
    TableItem* slots;  // size slots, owned
    uint32_t size;
    uint32_t used;     // slots whose flag is 1
    float load;        // 0 from creation; the report computes loads afresh
    ReleaseFunc data_release;
    ReleaseFunc info_release;
};
static_assert(std::is_trivially_copyable_v<HashTable> && std::is_standard_layout_v<HashTable>);

// Every position below is reduced to position % size before use.

// A table of size zeroed slots without callbacks, or null with
// "memory allocates failed, <file>:<line>" on stderr (also for a size below 1).
[[nodiscard]] HashTable* tableCreate(int32_t size);
// tableCreate without the message, for callers that report failure their
// own way: null for a size below 1 or when memory runs out.
[[nodiscard]] HashTable* tableCreateQuiet(int32_t size);
// Hands every slot's data and info to the installed callbacks, in ascending
// position, then releases the table. Null is ignored.
void tableRelease(HashTable* table);
// Stores the item in a free slot and returns table; null if it is occupied.
[[nodiscard]] HashTable* tableInsert(HashTable* table, uint32_t position, void* data, int32_t info);
// Frees an occupied slot, calling the callbacks on its data and info.
void tableRemove(HashTable* table, uint32_t position);
// The slot's data, or null when it is free.
[[nodiscard]] void* tableGetItemData(HashTable* table, uint32_t position);
// The slot's info, or 0 when it is free.
[[nodiscard]] int32_t tableGetItemInfo(HashTable* table, uint32_t position);
// Swaps the item of an occupied slot for a new one and counts the kick-out;
// the old item comes back through old_data and old_info. A free slot aborts.
void tableKickOut(HashTable* table, uint32_t position, void* new_data, int32_t new_info,
                  void** old_data, int32_t* old_info);

// One candidate slot reported by a finder.
struct CandidatePos {
    int32_t pos;          // slot position within its table
    int32_t hash_index;   // hash function whose bucket produced it
    int32_t table_index;  // index into tables
    int32_t kick_count;   // the slot's kick_count when the finder looked
};
static_assert(sizeof(CandidatePos) == 16);

// What an engine's insertions measured, and what the reports print.
struct InsertStats {
    double item_time;   // microseconds of the last cuckooInsertItem
    double items_time;  // the sum of them all, reset by cuckooInsertFile
    double file_time;   // microseconds of the last cuckooInsertFile
    long skipped;       // vectors a loader passed over; printed by vornReport, nothing counts it
};
static_assert(std::is_trivially_copyable_v<InsertStats>);

// The record of every engine that cuckooInit makes: the programs' report
// reads it through the names below.
extern InsertStats default_insert_stats;

// One kick-out of an insertion: the slot and the item it held before.
struct CuckooMove {
    int32_t table_index;
    int32_t pos;
    void* data;
    int32_t info;
};
static_assert(std::is_trivially_copyable_v<CuckooMove>);

// Where an insertion records its kick-outs, so that its owner can follow the
// items that moved or undo them (cuckooUndo). The owner clears count before
// each insertion; capacity must be at least max_steps.
struct CuckooLog {
    CuckooMove* moves;     // capacity records, the caller's
    int32_t capacity;
    int32_t count;         // kick-outs recorded, in the order made
    int32_t placed_table;  // the free slot the last item in hand took; -1 until one did
    int32_t placed_pos;
};

struct CuckooHash;

// Writes candidates for data to the front of the array: n > 0 free slots,
// -n occupied slots, 0 none.
using FindPosFunc = int32_t (*)(CuckooHash* cuckoo_hash, CandidatePos* candidates, void* data);

struct CuckooHash {
    HashTable** tables;          // table_count tables, owned; the array stays the caller's
    int32_t table_count;         // 1, or hash_count
    HashFunc* hash_funcs;        // hash_count functions, owned
    int32_t hash_count;
    int32_t max_steps;           // step budget of one insertion
    CandidatePos* candidates;    // scratch array handed to the finder, owned
    int32_t candidate_capacity;
    FindPosFunc find_pos;        // null until the creator installs one
    int64_t kick_total;          // insertion steps spent over the object's life
    void* dropped_data;          // the item left in hand by the last failed insertion
    int32_t dropped_info;        // and its info; both cleared by a successful one
    InsertStats* stats;          // where the insertions are timed, never null; not owned
    // An owner other than the programs sets these; cuckooInit leaves them null.
    RandomSource* random;        // the random choices; null: the process's rand()
    const LshConf* conf;         // optimize_kickout is read here; null: from global_lsh_param
    void* context;               // the finder's own, never read by the engine
    CuckooLog* log;              // when set, every kick-out is recorded there
    const void* prehashed;       // the finder's: an item hashed ahead of its insertion, or null
};

// A reading of the clock the insertions are timed by (gettimeofday), and
// the microseconds between two readings as InsertStats counts them.
struct InsertClock {
    int64_t seconds;
    int64_t micros;
};
[[nodiscard]] InsertClock insertClockNow();
[[nodiscard]] double insertClockMicroseconds(InsertClock start, InsertClock end);

// The three durations of default_insert_stats.
extern double& insert_item_time;
extern double& insert_items_time;
extern double& insert_file_time;

// A new engine over the caller's tables and hash functions (kept, not
// copied), with a zeroed scratch array and no finder; null, silently, when
// table_count is neither 1 nor hash_count, the capacity is below 1 or
// memory runs out. On success the object owns tables and functions, and
// times its insertions in default_insert_stats until stats is pointed
// elsewhere.
[[nodiscard]] CuckooHash* cuckooInit(HashTable** tables, int32_t table_count, HashFunc* hash_funcs,
                                     int32_t hash_count, int32_t max_steps,
                                     int32_t candidate_capacity);
// Releases every table (and through them the stored items), the functions,
// the scratch array and the object. Null aborts.
void cuckooDestroy(CuckooHash* cuckoo_hash);
// Places one item, kicking occupants out for at most max_steps moves.
// Returns cuckoo_hash when the item, or the last item it displaced, found a
// slot; null when the budget ran out (or no finder is installed). The item
// then in hand is in no table: it is left in dropped_data and dropped_info
// for the owner to release or place again. The moves already made stay,
// and with a log they can be undone.
[[nodiscard]] CuckooHash* cuckooInsertItem(CuckooHash* cuckoo_hash, void* data, int32_t info);
// cuckooInsertItem without the timing: stats is left as it is, for a
// loader that times its insertions a batch at a time.
[[nodiscard]] CuckooHash* cuckooPlaceItem(CuckooHash* cuckoo_hash, void* data, int32_t info);
// What cuckooTryPlace did with an item.
enum class PlaceOutcome : int32_t {
    kPlaced,    // the item, or the last item it displaced, found a slot
    kNoSlot,    // the budget ran out, or no finder is installed
    kUsedSlot,  // the finder gave an occupied slot as free (the programs end there)
};
// cuckooPlaceItem for the library: untimed, printing nothing and never
// ending the process. Besides kPlaced, the item then in hand is left in
// dropped_data and dropped_info, and the moves made stay (undo them with a
// log); cuckooInsertItem and cuckooPlaceItem end the program on kUsedSlot
// with "Error: insert used position, have to exit!".
[[nodiscard]] PlaceOutcome cuckooTryPlace(CuckooHash* cuckoo_hash, void* data, int32_t info);
// Puts back every kick-out recorded in log, last first: each slot gets its
// earlier item and info again and its kick_count one lower. After a failed
// insertion the tables are then as they were before it; the item in hand
// is the caller's own again. Clears the log. Null arguments abort.
void cuckooUndo(CuckooHash* cuckoo_hash, CuckooLog* log);
// The plain finder: one bucket per hash function.
int32_t cuckooFindPos(CuckooHash* cuckoo_hash, CandidatePos* candidates, void* data);
// Orders candidates by ascending kick_count.
int ch_comp(const void* x, const void* y);

// Prints the per-table loads, the kick-out total and the insertion times of
// the engine's stats.
void cuckooReport(CuckooHash* cuckoo_hash);
// Inserts every line of path as a string item (info 0) until an insertion
// fails. The object, or null when the file cannot be opened.
[[nodiscard]] CuckooHash* cuckooInsertFile(CuckooHash* cuckoo_hash, const char* path);
