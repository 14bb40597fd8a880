// Tests of the slot tables, the kick-out engine, its plain finder, the
// report and the line loader.
#include "cuckoo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lsh.h"
#include "engine_ptr.h"

#ifdef __SANITIZE_ADDRESS__
// A failed allocation must come back as null, as it does without the
// sanitizer; the size cap makes an oversized slot array fail at once.
extern "C" const char* __asan_default_options() {
    // A slot holds at least a data pointer and an info, so with 8-byte pointers a table of
    // INT32_MAX slots needs more than 16 GiB, far above this cap.
    return "allocator_may_return_null=1:max_allocation_size_mb=4096";
}
#endif

namespace {

// Every release callback call, in order: 'd' for data, 'i' for info.
std::vector<std::pair<char, void*>> released;
// The two recorders log the pointer and free nothing, which lets the tests store addresses of
// local variables as items. The log is shared by all tests, so a test clears it before the calls
// it wants to check.
void recordData(void* value) { released.emplace_back('d', value); }
void recordInfo(void* value) { released.emplace_back('i', value); }
// For tables whose items are heap strings. It must not be set on a table holding addresses of
// locals.
void freeItem(void* value) { std::free(value); }

// The info callback receives its number in a void*, sign-extended to pointer width. A stored -3
// therefore arrives with all its high bits set, and the expected value has to be built the same
// way.
void* widened(int32_t info) { return reinterpret_cast<void*>(static_cast<intptr_t>(info)); }

// The message tableCreate prints for a size below 1.
std::string sizeRejection() {
    // The message contains a line number of cuckoo.cpp. Taking it from a real rejection keeps the
    // comparison valid when that file is edited.
    testing::internal::CaptureStderr();
    HashTable* table = tableCreate(0);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(table, nullptr);
    return message;
}

// ---------------------------------------------------------------- slot table

struct SlotCase {
    // The slot is the position modulo the size, with the position read as unsigned: 4294967295 %
    // 10 is 5, while the same bits read as signed would be -1 and give no valid index.
    int32_t size;
    uint32_t position;
    uint32_t slot;
    // GoogleTest finds this function through the argument's type and uses it to describe the
    // parameter of a failing case; otherwise it would print raw bytes.
    friend void PrintTo(const SlotCase& c, std::ostream* os) {
        *os << "size " << c.size << ", position " << c.position << " -> slot " << c.slot;
    }
};

class TablePositionTest : public testing::TestWithParam<SlotCase> {};

// Runs insert, both getters, kick-out and remove with the unreduced position, while the slot array
// is read directly at the expected index. An operation that reduced the position differently from
// the others would show up here.
TEST_P(TablePositionTest, EveryOperationAddressesTheReducedSlot) {
    const SlotCase c = GetParam();
    TablePtr table{tableCreate(c.size)};
    ASSERT_NE(table, nullptr);
    // Only the addresses of these variables matter; nothing reads their values.
    int item = 0;
    int other = 0;

    ASSERT_EQ(tableInsert(table.get(), c.position, &item, 7), table.get());
    EXPECT_EQ(table->slots[c.slot].data, &item);
    EXPECT_EQ(table->slots[c.slot].flag, 1);
    EXPECT_EQ(tableGetItemData(table.get(), c.position), &item);
    EXPECT_EQ(tableGetItemInfo(table.get(), c.position), 7);

    void* old_data = nullptr;
    int32_t old_info = 0;
    // The kick-out replaces the occupant in the same slot, so the slot stays occupied and its
    // count goes from 0 to 1.
    tableKickOut(table.get(), c.position, &other, 8, &old_data, &old_info);
    EXPECT_EQ(old_data, &item);
    EXPECT_EQ(table->slots[c.slot].kick_count, 1);

    tableRemove(table.get(), c.position);
    EXPECT_EQ(table->slots[c.slot].flag, 0);
    EXPECT_EQ(table->used, 0u);
    // No other slot may have been touched on the way, neither filled nor counted as kicked.
    for (uint32_t i = 0; i < table->size; ++i) {
        if (i == c.slot) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(table->slots[i].flag, 0);
        EXPECT_EQ(table->slots[i].kick_count, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Reduction, TablePositionTest,
                         testing::Values(SlotCase{10, 3, 3}, SlotCase{10, 23, 3},
                                         SlotCase{10, 4294967295u, 5}, SlotCase{1, 0, 0},
                                         SlotCase{1, 12345, 0}, SlotCase{1, 4294967295u, 0}));

// Insertion relies on flag 0 meaning free and on null callbacks meaning that nothing is released,
// so a new table has to start with both.
TEST(TableTest, CreateZeroesEverySlotAndCounter) {
    TablePtr table{tableCreate(5)};
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, 5u);
    EXPECT_EQ(table->used, 0u);
    EXPECT_EQ(table->load, 0.0f);
    EXPECT_EQ(table->data_release, nullptr);
    EXPECT_EQ(table->info_release, nullptr);
    for (uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table->slots[i].data, nullptr);
        EXPECT_EQ(table->slots[i].flag, 0);
        EXPECT_EQ(table->slots[i].info, 0);
        EXPECT_EQ(table->slots[i].kick_count, 0);
    }
}

// A size below 1 would make every remainder a division by zero.
TEST(TableTest, CreateRejectsSizesBelowOne) {
    for (const int32_t size : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(size);
        testing::internal::CaptureStderr();
        EXPECT_EQ(tableCreate(size), nullptr);
        // MatchesRegex has to match the whole output, so this also demands that the message is
        // printed once and without a final newline.
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    testing::MatchesRegex("memory allocates failed, cuckoo\\.cpp:[0-9]+"));
    }
}

// A null return is how insertion reports an occupied slot. The caller keeps the second item, since
// the table has stored nothing of it.
TEST(TableTest, InsertIntoAnOccupiedSlotChangesNothing) {
    TablePtr table{tableCreate(4)};
    ASSERT_NE(table, nullptr);
    int first = 0;
    int second = 0;
    ASSERT_NE(tableInsert(table.get(), 2, &first, 1), nullptr);
    EXPECT_EQ(tableInsert(table.get(), 6, &second, 2), nullptr);  // 6 % 4 is slot 2 too
    EXPECT_EQ(table->slots[2].data, &first);
    EXPECT_EQ(table->slots[2].info, 1);
    EXPECT_EQ(table->used, 1u);
}

TEST(TableTest, KickOutHandsBackTheOccupantAndCountsIt) {
    TablePtr table{tableCreate(4)};
    ASSERT_NE(table, nullptr);
    int a = 0;
    int b = 0;
    int c = 0;
    ASSERT_NE(tableInsert(table.get(), 1, &a, 10), nullptr);

    void* old_data = nullptr;
    int32_t old_info = 0;
    // The occupant leaves through the two output arguments without a release callback, so from
    // here on the caller holds it. One item leaves as one enters, hence used stays at 1.
    tableKickOut(table.get(), 1, &b, 20, &old_data, &old_info);
    EXPECT_EQ(old_data, &a);
    EXPECT_EQ(old_info, 10);
    EXPECT_EQ(table->slots[1].data, &b);
    EXPECT_EQ(table->slots[1].info, 20);
    EXPECT_EQ(table->slots[1].flag, 1);
    EXPECT_EQ(table->slots[1].kick_count, 1);
    EXPECT_EQ(table->used, 1u);

    // A second kick-out at the same slot hands back b, the item the first one put there, and
    // raises the slot's count to 2.
    tableKickOut(table.get(), 1, &c, 30, &old_data, &old_info);
    EXPECT_EQ(old_data, &b);
    EXPECT_EQ(old_info, 20);
    EXPECT_EQ(table->slots[1].kick_count, 2);
    EXPECT_EQ(table->used, 1u);
}

// Removal calls the callbacks, data before info, then clears the slot. The kick count belongs to
// the slot and not to its item, so it outlives both the removal and the next insertion.
TEST(TableTest, RemoveReleasesOnceAndKeepsTheKickCount) {
    TablePtr table{tableCreate(4)};
    ASSERT_NE(table, nullptr);
    table->data_release = recordData;
    table->info_release = recordInfo;
    released.clear();
    int a = 0;
    int b = 0;
    int c = 0;

    ASSERT_NE(tableInsert(table.get(), 2, &a, 7), nullptr);
    void* old_data = nullptr;
    int32_t old_info = 0;
    // a comes back through old_data and is not released, so the removal that follows logs b alone.
    // The negative info checks the widening to a pointer.
    tableKickOut(table.get(), 2, &b, -3, &old_data, &old_info);
    tableRemove(table.get(), 2);
    EXPECT_EQ(released, (std::vector<std::pair<char, void*>>{{'d', &b}, {'i', widened(-3)}}));
    EXPECT_EQ(table->slots[2].data, nullptr);
    EXPECT_EQ(table->slots[2].info, 0);
    EXPECT_EQ(table->slots[2].flag, 0);
    EXPECT_EQ(table->slots[2].kick_count, 1);
    EXPECT_EQ(table->used, 0u);
    EXPECT_EQ(tableGetItemData(table.get(), 2), nullptr);
    EXPECT_EQ(tableGetItemInfo(table.get(), 2), 0);

    released.clear();
    // The callbacks must not run again and used, which is unsigned, must not wrap below 0.
    tableRemove(table.get(), 2);  // already free
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(table->used, 0u);

    // Info 0 and null data are not handed out.
    ASSERT_NE(tableInsert(table.get(), 2, &c, 0), nullptr);
    EXPECT_EQ(table->slots[2].kick_count, 1);
    // Slot 2 holds data with info 0 and gives a 'd' entry alone; slot 3 holds null data with info
    // 5 and gives an 'i' entry alone.
    ASSERT_NE(tableInsert(table.get(), 3, nullptr, 5), nullptr);
    tableRemove(table.get(), 2);
    tableRemove(table.get(), 3);
    EXPECT_EQ(released, (std::vector<std::pair<char, void*>>{{'d', &c}, {'i', widened(5)}}));
}

TEST(TableTest, ReleaseHandsOutEveryStoredItemOnceInAscendingPosition) {
    // A plain pointer, because the test itself calls tableRelease, after which the table must not
    // be used or released again.
    HashTable* table = tableCreate(6);
    ASSERT_NE(table, nullptr);
    table->data_release = recordData;
    table->info_release = recordInfo;
    int b = 0;
    int c = 0;
    int d = 0;
    // The items go in at 4, 1, 3 and 0, so an ascending release order can come only from the slots
    // and not from the order of insertion.
    ASSERT_NE(tableInsert(table, 4, &d, 40), nullptr);
    ASSERT_NE(tableInsert(table, 1, &b, 0), nullptr);
    ASSERT_NE(tableInsert(table, 3, &c, 30), nullptr);
    ASSERT_NE(tableInsert(table, 0, nullptr, 5), nullptr);
    tableRemove(table, 3);
    // Removing slot 3 has already logged c. After this clear, c must not appear a second time when
    // the table is released.
    released.clear();

    tableRelease(table);
    EXPECT_EQ(released, (std::vector<std::pair<char, void*>>{
                            {'i', widened(5)}, {'d', &b}, {'d', &d}, {'i', widened(40)}}));
}

TEST(TableTest, ReleaseOfNullIsIgnored) { tableRelease(nullptr); }

// Death tests run the statement in a child process, so the table here is unchanged afterwards.
// They need assert compiled in; a build with NDEBUG would not abort.
TEST(TableDeathTest, KickOutAtAFreeSlotAborts) {
    TablePtr table{tableCreate(4)};
    ASSERT_NE(table, nullptr);
    void* old_data = nullptr;
    int32_t old_info = 0;
    EXPECT_DEATH(tableKickOut(table.get(), 2, nullptr, 0, &old_data, &old_info),
                 "cuckoo\\.cpp:[0-9]+: tableKickOut: Assertion `item->flag == 1' failed");
}

// Ends the process with 0 when a table of 2^31 - 1 slots cannot be made.
// Without the sanitizer the address space is capped first, so the result
// does not depend on the machine's memory; the sanitizer caps the size.
[[noreturn]] void createTableBeyondTheAddressSpace() {
#ifndef __SANITIZE_ADDRESS__
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // The soft limit becomes 2^30 bytes, 1 GiB. It stays in force for the rest of the process, so
    // this function may run only in the child of a death test.
    limit.rlim_cur = rlim_t{1} << 30;
    setrlimit(RLIMIT_AS, &limit);
#endif
    // std::exit runs the exit handlers, among them the leak check, which an abrupt end of the
    // process would skip.
    std::exit(tableCreate(INT32_MAX) == nullptr ? 0 : 1);
}

// The slot array's failure names its own line, not the one of the size check,
// and the record made before it is freed (LeakSanitizer checks at exit).
TEST(TableDeathTest, FailedSlotArrayReportsItsOwnLine) {
    // Taken in this process before the child starts. The child's message must end in a file and
    // line too, but not in the same ones.
    const std::string size_message = sizeRejection();
    EXPECT_EXIT(createTableBeyondTheAddressSpace(), testing::ExitedWithCode(0),
        testing::AllOf(testing::ContainsRegex("memory allocates failed, cuckoo\\.cpp:[0-9]+$"),
                       testing::Not(testing::EndsWith(size_message))));
}

// ------------------------------------------------------------------- engine

constexpr int32_t kCapacity = 32;

// Builds a finder record. The function index is set equal to the table index, as with one table
// per function, and kicks matters only to the tests of the sorted choice.
CandidatePos slot(int32_t table, int32_t pos, int32_t kicks = 0) {
    return CandidatePos{.pos = pos, .hash_index = table, .table_index = table, .kick_count = kicks};
}

// One finder call: the count it returns and the records it writes.
struct Step {
    // The sign carries the meaning: n above 0 offers n free slots, n below 0 offers -n occupied
    // slots for a kick-out, and 0 offers nothing.
    int32_t n;
    std::vector<CandidatePos> records;
};
Step freeSlots(std::vector<CandidatePos> records) {
    // The size has to be read before the move, which may leave the vector empty.
    const auto n = static_cast<int32_t>(records.size());
    return Step{n, std::move(records)};
}
Step occupiedSlots(std::vector<CandidatePos> records) {
    const auto n = static_cast<int32_t>(records.size());
    return Step{-n, std::move(records)};
}
Step nothing() { return Step{0, {}}; }

// The steps are played in order, one for each finder call. script_next is the index of the next
// step and so also tells how many steps were played.
std::vector<Step> script;
size_t script_next = 0;
std::vector<void*> finder_seen;  // the item in hand at every call

// Plays the next step by writing its records into the engine's array and returning its signed
// count. A step may hold at most kCapacity records, as the copy does not check the room.
int32_t scriptedFinder(CuckooHash*, CandidatePos* candidates, void* data) {
    finder_seen.push_back(data);
    if (script_next >= script.size()) {
        // A call beyond the script fails the test but still returns 0, so the engine spends the
        // rest of its budget and ends instead of reading past the script.
        ADD_FAILURE() << "finder called more often than scripted";
        return 0;
    }
    const Step& step = script[script_next++];
    std::copy(step.records.begin(), step.records.end(), candidates);
    return step.n;
}

int32_t finder_calls = 0;
int32_t findNothing(CuckooHash*, CandidatePos*, void*) {
    ++finder_calls;
    return 0;
}

// The next count values of rand() from the default state; leaves the
// generator in that state again.
std::vector<int> randomsFromStart(size_t count) {
    // The tests seed with srandom and draw with rand, which works because both share one state in
    // glibc.
    srandom(1);
    std::vector<int> values;
    for (size_t i = 0; i < count; ++i) values.push_back(std::rand());
    srandom(1);
    return values;
}

// Publishes a parameter set holding only a configuration, which is all the
// engine reads, and restarts the generator for every test.
class CuckooTest : public testing::Test {
protected:
    void SetUp() override {
        // Tests that predict the random choice compare with randomsFromStart, so each has to begin
        // with the generator in the same state.
        srandom(1);  // the generator's default state
        // The engine reads its configuration through this global pointer, so it must be set before
        // an insertion. param_ refers in turn to conf_, which a test may change between
        // insertions.
        global_lsh_param = &param_;
        script.clear();
        script_next = 0;
        finder_seen.clear();
        finder_calls = 0;
    }
    // param_ dies with the fixture, so the global pointer must not keep its address.
    void TearDown() override { global_lsh_param = nullptr; }

    // table_count tables of size slots and no hash functions: the finder
    // under test decides everything.
    CuckooPtr makeEngine(int32_t table_count, int32_t max_steps, FindPosFunc finder, int32_t size = 8) {
        // The tables are stored in the fixture so that fill and at can reach them. A later call
        // overwrites these pointers; fill and at then refer to the tables of the newest engine.
        for (int32_t i = 0; i < table_count; ++i) tables_[i] = tableCreate(size);
        // The table count is passed as the function count as well, since the engine accepts one
        // table or one per function. The null function array is harmless here because the scripted
        // finders do not hash.
        CuckooPtr engine{cuckooInit(tables_, table_count, nullptr, table_count, max_steps, kCapacity)};
        EXPECT_NE(engine, nullptr);
        // Initialisation leaves the finder null, so it has to be installed before an insertion can
        // place anything.
        if (engine) engine->find_pos = finder;
        return engine;
    }
    void fill(int32_t table, uint32_t pos, void* data, int32_t info = 0) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_NE(tableInsert(tables_[table], pos, data, info), nullptr);
    }
    // pos indexes the slot array directly and is not reduced modulo the size, so it must be below
    // the table's size.
    const TableItem& at(int32_t table, uint32_t pos) const { return tables_[table]->slots[pos]; }

    LshConf conf_{};  // every key absent: all zero, optimize_kickout off
    LshParam param_{.conf = &conf_, .hash_family = nullptr, .hash_values = nullptr};
    HashTable* tables_[3] = {};
};

// Two tables for three functions are refused, as the functions could be matched neither to one
// shared table nor to one table each. A capacity below 1 is refused because there would be no room
// for a candidate.
TEST(CuckooInitTest, AcceptsOneTableOrOnePerFunction) {
    struct Shape {
        int32_t table_count;
        int32_t hash_count;
        int32_t capacity;
        bool accepted;
    };
    for (const Shape shape : {Shape{2, 3, 4, false}, Shape{1, 3, 4, true}, Shape{3, 3, 4, true},
                              Shape{3, 3, 0, false}, Shape{1, 1, -1, false}}) {
        SCOPED_TRACE(testing::Message() << shape.table_count << " tables, " << shape.hash_count
                                        << " functions, capacity " << shape.capacity);
        // The engine keeps the address of this array, as the check of engine->tables shows. It is
        // declared before the engine so that it is destroyed after it.
        HashTable* tables[3] = {};
        for (int32_t i = 0; i < shape.table_count; ++i) tables[i] = tableCreate(4);
        // The array comes from calloc because it is given up with free, here by the test when the
        // engine is refused.
        auto* funcs = static_cast<HashFunc*>(std::calloc(static_cast<size_t>(shape.hash_count), sizeof(HashFunc)));
        ASSERT_NE(funcs, nullptr);

        CuckooPtr engine{cuckooInit(tables, shape.table_count, funcs, shape.hash_count, 9, shape.capacity)};
        ASSERT_EQ(engine != nullptr, shape.accepted);
        if (!engine) {  // nothing was taken over
            // Entries past table_count are still null, which tableRelease ignores.
            for (HashTable* table : tables) tableRelease(table);
            std::free(funcs);
            continue;
        }
        EXPECT_EQ(engine->tables, tables);
        EXPECT_EQ(engine->table_count, shape.table_count);
        EXPECT_EQ(engine->hash_funcs, funcs);
        EXPECT_EQ(engine->hash_count, shape.hash_count);
        EXPECT_EQ(engine->max_steps, 9);
        EXPECT_EQ(engine->candidate_capacity, shape.capacity);
        EXPECT_EQ(engine->find_pos, nullptr);
        EXPECT_EQ(engine->kick_total, 0);
        EXPECT_EQ(engine->dropped_data, nullptr);
        EXPECT_EQ(engine->dropped_info, 0);
        for (int32_t i = 0; i < shape.capacity; ++i) {
            const CandidatePos& c = engine->candidates[i];
            // The OR of the four fields is 0 only if each of them is 0.
            EXPECT_EQ(c.pos | c.hash_index | c.table_index | c.kick_count, 0) << "record " << i;
        }
    }
}

TEST(CuckooDestroyTest, ReleasesEveryTableThroughItsCallbacks) {
    // The missing table in the middle must be stepped over without ending the loop: b in table 2
    // is still released, after a in table 0.
    HashTable* tables[3] = {tableCreate(4), nullptr, tableCreate(4)};
    ASSERT_NE(tables[0], nullptr);
    ASSERT_NE(tables[2], nullptr);
    tables[0]->data_release = recordData;
    tables[2]->data_release = recordData;
    int a = 0;
    int b = 0;
    ASSERT_NE(tableInsert(tables[0], 3, &a, 0), nullptr);
    ASSERT_NE(tableInsert(tables[2], 1, &b, 0), nullptr);
    auto* funcs = static_cast<HashFunc*>(std::calloc(3, sizeof(HashFunc)));
    CuckooHash* engine = cuckooInit(tables, 3, funcs, 3, 1, 3);
    ASSERT_NE(engine, nullptr);
    released.clear();

    cuckooDestroy(engine);  // the function array goes with it
    EXPECT_EQ(released, (std::vector<std::pair<char, void*>>{{'d', &a}, {'d', &b}}));
}

TEST_F(CuckooTest, PlacementAtTheFirstStepAddsNothingToKickTotal) {
    // r[0] goes to the choice made during the insertion, so the draw at the end of the test must
    // return r[1].
    const std::vector<int> r = randomsFromStart(2);
    CuckooPtr engine = makeEngine(1, 5, scriptedFinder);
    // Starting at 4 and not at 0 tells "adds nothing" apart from "resets the total".
    engine->kick_total = 4;
    script = {freeSlots({slot(0, 2)})};
    int item = 0;

    EXPECT_EQ(cuckooInsertItem(engine.get(), &item, 6), engine.get());
    EXPECT_EQ(engine->kick_total, 4);
    EXPECT_EQ(at(0, 2).data, &item);
    EXPECT_EQ(at(0, 2).info, 6);
    EXPECT_EQ(tables_[0]->used, 1u);
    EXPECT_EQ(engine->dropped_data, nullptr);
    // The choice among a single candidate still draws from the generator.
    EXPECT_EQ(std::rand(), r[1]);
}

// x pushes a out of table 0 slot 1, a pushes b out of table 1 slot 2, b pushes c out of table 0
// slot 3, and c lands in the free slot 5 of table 1. The total goes from 7 to 10, and only table 1
// gains an item.
TEST_F(CuckooTest, ThreeKickOutsAddThreeAndGrowOnlyTheTableThatTookTheLast) {
    CuckooPtr engine = makeEngine(2, 10, scriptedFinder);
    int a = 0;
    int b = 0;
    int c = 0;
    int x = 0;
    fill(0, 1, &a, 1);
    fill(1, 2, &b, 2);
    fill(0, 3, &c, 3);
    engine->kick_total = 7;
    script = {occupiedSlots({slot(0, 1)}), occupiedSlots({slot(1, 2)}), occupiedSlots({slot(0, 3)}),
              freeSlots({slot(1, 5)})};

    EXPECT_EQ(cuckooInsertItem(engine.get(), &x, 9), engine.get());
    EXPECT_EQ(engine->kick_total, 10);
    EXPECT_EQ(tables_[0]->used, 2u);
    EXPECT_EQ(tables_[1]->used, 2u);
    // The finder is asked each time for the item in hand: first the new one, then each displaced
    // one in turn.
    EXPECT_EQ(finder_seen, (std::vector<void*>{&x, &a, &b, &c}));
    EXPECT_EQ(at(0, 1).data, &x);
    EXPECT_EQ(at(0, 1).info, 9);
    EXPECT_EQ(at(1, 2).data, &a);
    EXPECT_EQ(at(1, 2).info, 1);
    EXPECT_EQ(at(0, 3).data, &b);
    EXPECT_EQ(at(0, 3).info, 2);
    EXPECT_EQ(at(1, 5).data, &c);
    EXPECT_EQ(at(1, 5).info, 3);
    // The counts lie on the slots that lost an occupant. The free slot that ended the chain keeps
    // 0.
    EXPECT_EQ(at(0, 1).kick_count + at(1, 2).kick_count + at(0, 3).kick_count, 3);
    EXPECT_EQ(at(1, 5).kick_count, 0);
}

// A budget of 0 still allows one step. It may fill a free slot but not kick, because no step would
// be left to place the displaced item. The refused step nevertheless adds 1 to kick_total.
TEST_F(CuckooTest, ZeroBudgetTakesOnlyAFreeSlot) {
    for (const bool offer_free : {true, false}) {
        SCOPED_TRACE(offer_free ? "free slot offered" : "occupied slot offered");
        // SetUp runs once for the whole test, so the script and its position are reset by hand for
        // each case.
        script = {offer_free ? freeSlots({slot(0, 4)}) : occupiedSlots({slot(0, 1)})};
        script_next = 0;
        CuckooPtr engine = makeEngine(1, 0, scriptedFinder);
        int occupant = 0;
        int item = 0;
        fill(0, 1, &occupant);

        CuckooHash* result = cuckooInsertItem(engine.get(), &item, 3);
        EXPECT_EQ(script_next, 1u);
        EXPECT_EQ(at(0, 1).data, &occupant);
        EXPECT_EQ(at(0, 1).kick_count, 0);
        if (offer_free) {
            EXPECT_EQ(result, engine.get());
            EXPECT_EQ(engine->kick_total, 0);
            EXPECT_EQ(at(0, 4).data, &item);
        } else {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(engine->kick_total, 1);
            EXPECT_EQ(engine->dropped_data, &item);
            EXPECT_EQ(engine->dropped_info, 3);
            EXPECT_EQ(tables_[0]->used, 1u);
        }
    }
}

TEST_F(CuckooTest, NegativeBudgetRunsNoStepButStillTimes) {
    CuckooPtr engine = makeEngine(1, -2, findNothing);
    engine->kick_total = 5;
    // The marker -1.0 shows whether the last insertion's time was written; the sum starts at 100
    // to show that it is added to and not replaced.
    insert_item_time = -1.0;
    insert_items_time = 100.0;
    int item = 0;

    EXPECT_EQ(cuckooInsertItem(engine.get(), &item, 4), nullptr);
    EXPECT_EQ(finder_calls, 0);
    EXPECT_EQ(engine->kick_total, 5);
    EXPECT_EQ(engine->dropped_data, &item);
    EXPECT_EQ(engine->dropped_info, 4);
    EXPECT_NE(insert_item_time, -1.0);
    // Exact comparison of doubles is right here: the same two numbers are added on both sides, so
    // the rounding is the same.
    EXPECT_EQ(insert_items_time, 100.0 + insert_item_time);
}

TEST_F(CuckooTest, FinderWithoutCandidatesSpendsTheWholeBudget) {
    for (const int32_t max_steps : {0, 1, 4}) {
        SCOPED_TRACE(max_steps);
        CuckooPtr engine = makeEngine(1, max_steps, findNothing);
        finder_calls = 0;
        int item = 0;
        EXPECT_EQ(cuckooInsertItem(engine.get(), &item, 2), nullptr);
        // The budget counts down from max_steps to 0 with 0 included, so max_steps 4 gives 5
        // calls. Each step without a placement adds 1 to kick_total, even though nothing was
        // kicked.
        EXPECT_EQ(finder_calls, max_steps + 1);
        EXPECT_EQ(engine->kick_total, max_steps + 1);
        EXPECT_EQ(engine->dropped_data, &item);
        EXPECT_EQ(tables_[0]->used, 0u);
    }
}

TEST_F(CuckooTest, InsertionsAddUpTheirTimesFailedOnesIncluded) {
    CuckooPtr engine = makeEngine(1, 0, scriptedFinder);
    script = {freeSlots({slot(0, 0)}), nothing()};
    insert_items_time = 100.0;
    int a = 0;
    int b = 0;

    EXPECT_NE(cuckooInsertItem(engine.get(), &a, 0), nullptr);
    const double first = insert_item_time;
    EXPECT_EQ(cuckooInsertItem(engine.get(), &b, 0), nullptr);
    // The sum is written in the order in which the engine adds, so both sides round alike and
    // exact equality holds.
    EXPECT_EQ(insert_items_time, 100.0 + first + insert_item_time);
}

// No rollback: the moves stay, no table gains an item, and the item in hand
// at the end (a displaced one here) is handed back for its owner.
TEST_F(CuckooTest, RunningOutAfterKickOutsKeepsEveryCountAndHandsBackTheItemInHand) {
    // At budget 2 x displaces a, at budget 1 a displaces b, and at budget 0 the third offer is
    // refused. b is then in no table, so dropped_data and dropped_info are the only way its owner
    // can get it back.
    CuckooPtr engine = makeEngine(2, 2, scriptedFinder);
    int a = 0;
    int b = 0;
    int x = 0;
    fill(0, 0, &a, 11);
    fill(1, 0, &b, 22);
    script = {occupiedSlots({slot(0, 0)}), occupiedSlots({slot(1, 0)}), occupiedSlots({slot(0, 0)})};

    EXPECT_EQ(cuckooInsertItem(engine.get(), &x, 5), nullptr);
    EXPECT_EQ(script_next, 3u);
    EXPECT_EQ(engine->kick_total, 3);
    EXPECT_EQ(tables_[0]->used, 1u);
    EXPECT_EQ(tables_[1]->used, 1u);
    EXPECT_EQ(at(0, 0).data, &x);
    EXPECT_EQ(at(0, 0).info, 5);
    EXPECT_EQ(at(1, 0).data, &a);
    EXPECT_EQ(at(1, 0).info, 11);
    EXPECT_EQ(engine->dropped_data, &b);
    EXPECT_EQ(engine->dropped_info, 22);

    // The owner places it again; success clears what was handed back.
    script.push_back(freeSlots({slot(1, 3)}));
    EXPECT_EQ(cuckooInsertItem(engine.get(), engine->dropped_data, engine->dropped_info), engine.get());
    EXPECT_EQ(at(1, 3).data, &b);
    EXPECT_EQ(at(1, 3).info, 22);
    EXPECT_EQ(engine->dropped_data, nullptr);
    EXPECT_EQ(engine->dropped_info, 0);
}

TEST_F(CuckooTest, KickOutPassesOverTheSlotItJustFilled) {
    // The first step draws r[0] even for its single candidate, so r[1] decides the second step.
    const std::vector<int> r = randomsFromStart(3);
    CuckooPtr engine = makeEngine(2, 10, scriptedFinder);
    int a = 0;
    int b = 0;
    int x = 0;
    fill(0, 0, &a);
    fill(1, 4, &b);
    // The second step's random pick falls on the slot the first step filled.
    const size_t pick = static_cast<size_t>(r[1] % 2);
    std::vector<CandidatePos> second(2, slot(1, 4));
    // The slot x has just filled is put exactly where the random pick falls. Taking it would throw
    // x straight out again, so the engine has to use the other record, table 1 slot 4, and a
    // displaces b there.
    second[pick] = slot(0, 0);
    script = {occupiedSlots({slot(0, 0)}), occupiedSlots(second), freeSlots({slot(1, 6)})};

    EXPECT_EQ(cuckooInsertItem(engine.get(), &x, 0), engine.get());
    EXPECT_EQ(at(0, 0).data, &x);
    EXPECT_EQ(at(0, 0).kick_count, 1);
    EXPECT_EQ(at(1, 4).data, &a);
    EXPECT_EQ(at(1, 6).data, &b);
}

// The memory of the last slot filled starts empty in every call: neither a
// zeroed record (table 0, slot 0) nor the previous call's last kick-out
// redirects the first kick-out of a call.
TEST_F(CuckooTest, FirstKickOutOfACallIsNeverRedirected) {
    // Each call draws twice, once to kick and once to place, so the kicks of the two calls use
    // r[0] and r[2].
    const std::vector<int> r = randomsFromStart(4);
    CuckooPtr engine = makeEngine(1, 10, scriptedFinder);
    int a = 0;
    int b = 0;
    int x = 0;
    int y = 0;
    fill(0, 0, &a);
    fill(0, 1, &b);
    // Puts slot 0 where the given random number points and slot 1 in the other record. A
    // redirected kick-out would hit slot 1 and displace b.
    auto pickingSlotZero = [](int random) {
        std::vector<CandidatePos> records(2, slot(0, 1));
        records[static_cast<size_t>(random % 2)] = slot(0, 0);
        return records;
    };
    script = {occupiedSlots(pickingSlotZero(r[0])), freeSlots({slot(0, 2)}),
              occupiedSlots(pickingSlotZero(r[2])), freeSlots({slot(0, 3)})};

    EXPECT_EQ(cuckooInsertItem(engine.get(), &x, 0), engine.get());
    EXPECT_EQ(cuckooInsertItem(engine.get(), &y, 0), engine.get());
    EXPECT_EQ(at(0, 0).data, &y);
    // Both calls kicked at slot 0: the first moved a to slot 2, the second moved x to slot 3.
    EXPECT_EQ(at(0, 0).kick_count, 2);
    EXPECT_EQ(at(0, 1).data, &b);
    EXPECT_EQ(at(0, 1).kick_count, 0);
    EXPECT_EQ(at(0, 2).data, &a);
    EXPECT_EQ(at(0, 3).data, &x);
}

// With a single record there is no other candidate to move to, so the slot just filled is used
// again. x displaces a, a displaces x, and x then takes the free slot, which makes two kick-outs
// at the same slot.
TEST_F(CuckooTest, SingleCandidateThatWasJustFilledTradesBack) {
    CuckooPtr engine = makeEngine(2, 10, scriptedFinder);
    int a = 0;
    int x = 0;
    fill(0, 0, &a, 1);
    script = {occupiedSlots({slot(0, 0)}), occupiedSlots({slot(0, 0)}), freeSlots({slot(1, 4)})};

    EXPECT_EQ(cuckooInsertItem(engine.get(), &x, 2), engine.get());
    EXPECT_EQ(finder_seen, (std::vector<void*>{&x, &a, &x}));
    EXPECT_EQ(at(0, 0).data, &a);
    EXPECT_EQ(at(0, 0).info, 1);
    EXPECT_EQ(at(0, 0).kick_count, 2);
    EXPECT_EQ(at(1, 4).data, &x);
    EXPECT_EQ(engine->kick_total, 2);
}

// With max_steps 10 the least kicked slot is chosen from budget 4 down, and
// only when optimize_kickout is exactly 1; the sorted choice draws nothing.
TEST_F(CuckooTest, SortedChoiceStartsBelowHalfTheBudget) {
    struct Case {
        int32_t optimize_kickout;
        size_t empty_steps;
        bool sorted;
    };
    const std::vector<int> r = randomsFromStart(2);
    // If the random pick were slot 1 as well, the cases could not tell the two ways of choosing
    // apart.
    ASSERT_NE(r[0] % 4, 1);  // the random pick must differ from the sorted one
    for (const Case c : {Case{1, 6, true}, Case{1, 5, false}, Case{0, 6, false}, Case{2, 6, false}}) {
        SCOPED_TRACE(testing::Message() << "optimize_kickout " << c.optimize_kickout << ", offer at budget "
                                        << 10 - c.empty_steps);
        // The expected draws count from the start of the sequence, so the generator is restarted
        // for each case.
        srandom(1);
        conf_.optimize_kickout = c.optimize_kickout;
        // Every empty step uses up one unit of the budget: six of them leave 4 of 10, below half,
        // and five leave 5, which is not. They draw no random number, so the first draw is still
        // r[0] at the offer.
        script.assign(c.empty_steps, nothing());
        // The kick counts are 4, 1, 1 and 3. The sorted choice must take slot 1, the first of the
        // two with the lowest count.
        script.push_back(freeSlots({slot(0, 0, 4), slot(0, 1, 1), slot(0, 2, 1), slot(0, 3, 3)}));
        script_next = 0;
        CuckooPtr engine = makeEngine(1, 10, scriptedFinder);
        int item = 0;

        EXPECT_EQ(cuckooInsertItem(engine.get(), &item, 0), engine.get());
        const uint32_t expected = c.sorted ? 1u : static_cast<uint32_t>(r[0] % 4);
        EXPECT_EQ(at(0, expected).data, &item);
        // The next draw tells whether the choice used the generator: r[0] is still to come after a
        // sorted choice, r[1] after a random one.
        EXPECT_EQ(std::rand(), c.sorted ? r[0] : r[1]);
    }
}

// Only a stable sort keeps equal kick counts in the order the finder wrote
// them, for free and for occupied candidates alike. Twenty records are
// enough to leave the insertion-sort range of an unstable std::sort.
TEST_F(CuckooTest, SortedChoiceBreaksTiesByWritingOrder) {
    constexpr int32_t kRecords = 20;
    std::vector<CandidatePos> records;
    // The formula gives the counts 4, 1, 2, 3 over and over, so each count occurs five times and
    // there are many ties.
    for (int32_t i = 0; i < kRecords; ++i) records.push_back(slot(0, i, (i * 5 + 3) % 4 + 1));
    std::vector<int32_t> stable_order;  // positions by kick count, ties in writing order
    // Collecting the positions count by count gives the stable order without a sort: 1, 5, 9, 13,
    // 17, then 2, 6 and so on. The chosen slot is therefore 1.
    for (int32_t kicks = 1; kicks <= 4; ++kicks) {
        for (const CandidatePos& c : records) {
            if (c.kick_count == kicks) stable_order.push_back(c.pos);
        }
    }
    conf_.optimize_kickout = 1;

    for (const bool occupied : {false, true}) {
        SCOPED_TRACE(occupied ? "occupied candidates" : "free candidates");
        script_next = 0;
        int fillers[kRecords] = {};
        int item = 0;
        CuckooPtr engine;
        if (occupied) {  // sorted from budget 1 on: kick at budget 1, place at 0
            // With max_steps 4 the three empty steps use budgets 4, 3 and 2. The records arrive at
            // budget 1, the first below half, and one more step remains to place the displaced
            // filler in slot 31.
            script = {nothing(), nothing(), nothing(), occupiedSlots(records), freeSlots({slot(0, 31)})};
            engine = makeEngine(1, 4, scriptedFinder, 32);
            for (uint32_t i = 0; i < kRecords; ++i) fill(0, i, &fillers[i]);
        } else {  // sorted at budget 0 only
            // With max_steps 2, half is 1, so the records have to wait for budget 0. One step is
            // enough, as a free slot needs no further move.
            script = {nothing(), nothing(), freeSlots(records)};
            engine = makeEngine(1, 2, scriptedFinder, 32);
        }

        EXPECT_EQ(cuckooInsertItem(engine.get(), &item, 0), engine.get());
        const auto first = static_cast<uint32_t>(stable_order[0]);
        EXPECT_EQ(at(0, first).data, &item);
        if (occupied) {
            // The occupant of the chosen slot, and no other filler, has moved to the free slot.
            EXPECT_EQ(at(0, 31).data, &fillers[first]);
        }
        // The occupied case's last step wrote its one free record over record 0.
        for (int32_t i = occupied ? 1 : 0; i < kRecords; ++i) {
            // The engine sorts its candidate array in place, so the whole order can still be read
            // after the call and not just the winner.
            EXPECT_EQ(engine->candidates[i].pos, stable_order[static_cast<size_t>(i)]) << "record " << i;
        }
    }
}

TEST(ChCompTest, SubtractsTheKickCounts) {
    struct Case {
        int32_t first;
        int32_t second;
        int expected;
    };
    // The difference is first minus second, so a lower count sorts first. 70000 does not fit in 16
    // bits and shows that the result is not narrowed.
    for (const Case c : {Case{3, 5, -2}, Case{5, 3, 2}, Case{4, 4, 0}, Case{0, 70000, -70000}}) {
        SCOPED_TRACE(testing::Message() << c.first << " vs " << c.second);
        const CandidatePos a = slot(0, 0, c.first);
        const CandidatePos b = slot(0, 0, c.second);
        EXPECT_EQ(ch_comp(&a, &b), c.expected);
    }
}

// A missing finder is noticed before a step is counted: kick_total stays 0 despite a budget of 3,
// and the item is handed back as after any failed insertion.
TEST_F(CuckooTest, WithoutAFinderInsertionFailsCleanly) {
    CuckooPtr engine = makeEngine(1, 3, nullptr);
    int item = 0;
    EXPECT_EQ(cuckooInsertItem(engine.get(), &item, 8), nullptr);
    EXPECT_EQ(engine->dropped_data, &item);
    EXPECT_EQ(engine->dropped_info, 8);
    EXPECT_EQ(tables_[0]->used, 0u);
    EXPECT_EQ(engine->kick_total, 0);
}

using CuckooDeathTest = CuckooTest;  // the same fixture, run first

TEST_F(CuckooDeathTest, DestroyOfNullAborts) {
    // The pattern quotes the asserted expression word for word, so rewording the condition in
    // cuckoo.cpp fails this test even if its meaning stays the same.
    EXPECT_DEATH(cuckooDestroy(nullptr),
                 "cuckoo\\.cpp:[0-9]+: cuckooDestroy: Assertion `cuckoo_hash != \\(\\(void \\*\\)0\\)' failed");
}

TEST_F(CuckooDeathTest, FinderOfferingAnOccupiedSlotAsFreeEndsTheProcess) {
    CuckooPtr engine = makeEngine(1, 3, scriptedFinder);
    int first = 0;
    int second = 0;
    fill(0, 2, &first);
    script = {freeSlots({slot(0, 2)})};
    // Eq compares the child's entire stderr, so no other output is allowed. A status of 255 is
    // what exit(-1) leaves, as only the low eight bits are kept.
    EXPECT_EXIT(static_cast<void>(cuckooInsertItem(engine.get(), &second, 0)), testing::ExitedWithCode(255),
                testing::Eq("Error: insert used position, have to exit!\n"));
}

// The library's placement reports the same fault as a status and goes on:
// nothing printed, the item in hand handed back, the slot's occupant kept.
TEST_F(CuckooTest, TryPlaceReportsAnOccupiedSlotOfferedAsFree) {
    CuckooPtr engine = makeEngine(1, 3, scriptedFinder);
    int first = 0;
    int second = 0;
    fill(0, 2, &first);
    script = {freeSlots({slot(0, 2)})};
    testing::internal::CaptureStderr();
    EXPECT_EQ(cuckooTryPlace(engine.get(), &second, 4), PlaceOutcome::kUsedSlot);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(engine->dropped_data, &second);
    EXPECT_EQ(engine->dropped_info, 4);
    EXPECT_EQ(tables_[0]->slots[2].data, &first);
    EXPECT_EQ(tables_[0]->used, 1u);
}

// The opposite mismatch: the negative count promises an occupant, but slot 2 is empty. The engine
// does not check this itself; the assertion in tableKickOut stops it.
TEST_F(CuckooDeathTest, FinderOfferingAFreeSlotForKickOutAborts) {
    CuckooPtr engine = makeEngine(1, 3, scriptedFinder);
    int item = 0;
    script = {occupiedSlots({slot(0, 2)})};
    EXPECT_DEATH(static_cast<void>(cuckooInsertItem(engine.get(), &item, 0)),
                 "tableKickOut: Assertion `item->flag == 1' failed");
}

// ------------------------------------------------------------ plain finder

std::vector<int32_t> hash_indexes;  // the index argument of every hash call
// The hash functions ignore the item and return a constant, so the bucket of each function is
// known in advance. They log the index they are given.
int32_t hashTo13(void*, int32_t index) {
    hash_indexes.push_back(index);
    return 13;
}
int32_t hashTo2(void*, int32_t index) {
    hash_indexes.push_back(index);
    return 2;
}
int32_t hashToAllOnes(void*, int32_t index) {
    hash_indexes.push_back(index);
    return -1;  // read as 4294967295
}

class CuckooFindPosTest : public testing::Test {
protected:
    // Buckets 13 % 8 = 5, 2 and 4294967295 % 8 = 7 for functions 0, 1, 2.
    CuckooPtr makeEngine(int32_t table_count) {
        for (int32_t i = 0; i < table_count; ++i) tables_[i] = tableCreate(8);
        // Allocated with malloc because the engine takes the array over and frees it, as it does
        // in the destroy test.
        auto* funcs = static_cast<HashFunc*>(std::malloc(3 * sizeof(HashFunc)));
        funcs[0] = hashTo13;
        funcs[1] = hashTo2;
        funcs[2] = hashToAllOnes;
        hash_indexes.clear();
        // The capacity of 3 is exactly one record per function, so a finder writing from the back
        // of the array ends at record 0 when every bucket is occupied.
        return CuckooPtr{cuckooInit(tables_, table_count, funcs, 3, 4, 3)};
    }

    static void expectRecord(const CandidatePos& c, int32_t pos, int32_t hash_index, int32_t table_index) {
        EXPECT_EQ(c.pos, pos);
        EXPECT_EQ(c.hash_index, hash_index);
        EXPECT_EQ(c.table_index, table_index);
    }

    HashTable* tables_[3] = {};
    int item_ = 0;
    int filler_ = 0;
};

TEST_F(CuckooFindPosTest, FreeBucketsComeFirstInAscendingFunction) {
    CuckooPtr engine = makeEngine(3);
    ASSERT_NE(engine, nullptr);
    // With its bucket taken, function 1 must leave no gap: the record of function 2 follows
    // directly after that of function 0.
    ASSERT_NE(tableInsert(tables_[1], 2, &filler_, 0), nullptr);

    EXPECT_EQ(cuckooFindPos(engine.get(), engine->candidates, &item_), 2);
    expectRecord(engine->candidates[0], 5, 0, 0);
    expectRecord(engine->candidates[1], 7, 2, 2);
    // Three calls, one for each function, all with index 0.
    EXPECT_EQ(hash_indexes, (std::vector<int32_t>{0, 0, 0}));
}

TEST_F(CuckooFindPosTest, AllOccupiedFillsTheArrayFromTheBack) {
    CuckooPtr engine = makeEngine(3);
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(tableInsert(tables_[0], 5, &filler_, 0), nullptr);
    ASSERT_NE(tableInsert(tables_[1], 2, &filler_, 0), nullptr);
    ASSERT_NE(tableInsert(tables_[2], 7, &filler_, 0), nullptr);

    // Occupied buckets are written from the last record towards the first, so function 0 ends up
    // in record 2 and function 2 in record 0. The count is negative because none of them is free.
    EXPECT_EQ(cuckooFindPos(engine.get(), engine->candidates, &item_), -3);
    expectRecord(engine->candidates[0], 7, 2, 2);
    expectRecord(engine->candidates[1], 2, 1, 1);
    expectRecord(engine->candidates[2], 5, 0, 0);
}

TEST_F(CuckooFindPosTest, OneTableServesEveryFunction) {
    CuckooPtr engine = makeEngine(1);
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(tableInsert(tables_[0], 2, &filler_, 0), nullptr);

    // All three functions look into table 0, where buckets 5 and 7 are free and 2 is taken.
    // hash_index still names the function, while table_index stays 0.
    EXPECT_EQ(cuckooFindPos(engine.get(), engine->candidates, &item_), 2);
    expectRecord(engine->candidates[0], 5, 0, 0);
    expectRecord(engine->candidates[1], 7, 2, 0);
}

// ------------------------------------------------------------------ report

// Tables of the given sizes holding the given numbers of items.
CuckooPtr engineHolding(std::vector<std::pair<int32_t, uint32_t>> tables_and_items, HashTable** tables,
                        int* item) {
    const auto count = static_cast<int32_t>(tables_and_items.size());
    // Each table is filled from slot 0 upwards with the same item address. That works because no
    // release callback is set, so the shared address is not freed. The item count must not exceed
    // the table's size.
    for (int32_t t = 0; t < count; ++t) {
        tables[t] = tableCreate(tables_and_items[static_cast<size_t>(t)].first);
        for (uint32_t i = 0; i < tables_and_items[static_cast<size_t>(t)].second; ++i) {
            EXPECT_NE(tableInsert(tables[t], i, item, 0), nullptr);
        }
    }
    return CuckooPtr{cuckooInit(tables, count, nullptr, count, 1, 1)};
}

std::string reportOf(CuckooHash* cuckoo_hash) {
    testing::internal::CaptureStdout();
    cuckooReport(cuckoo_hash);
    return testing::internal::GetCapturedStdout();
}

TEST(CuckooReportTest, PrintsLoadsSumsKickOutsAndTimes) {
    HashTable* tables[3] = {};
    int item = 0;
    CuckooPtr engine = engineHolding({{100, 50}, {100, 25}, {100, 0}}, tables, &item);
    ASSERT_NE(engine, nullptr);
    // The report reads the times from these globals. No insertion runs here, so the test sets them
    // itself.
    insert_items_time = 3.0;
    insert_item_time = 2.0;

    // The SUM line divides the sums, 75 / 300 = 0.25. The last insertion's time is kept in
    // microseconds and printed in nanoseconds, so 2.0 becomes 2000.00.
    EXPECT_EQ(reportOf(engine.get()),
              "\t size \t used \t load\n"
              "table0\t100\t50\t0.500000\n"
              "table1\t100\t25\t0.250000\n"
              "table2\t100\t0\t0.000000\n"
              "SUM\t300\t75\t0.250000\n"
              "Kick out Times : 0\n"
              "Insert Items Time: 3.00us\n"
              "Insert Item Time(last one) : 2000.00ns\n");
}

// 27 of 29 is 0.93103448... in double but 0.93103451 in single precision:
// the table line shows the float, the SUM line the double.
TEST(CuckooReportTest, TableLoadIsSinglePrecisionAndTheSumDouble) {
    HashTable* tables[1] = {};
    int item = 0;
    CuckooPtr engine = engineHolding({{29, 27}}, tables, &item);
    ASSERT_NE(engine, nullptr);
    // A value above 2^32 shows that the total is stored and printed with more than 32 bits.
    engine->kick_total = 5000000000;
    insert_items_time = 1234.567;
    insert_item_time = 0.0125;

    EXPECT_EQ(reportOf(engine.get()),
              "\t size \t used \t load\n"
              "table0\t29\t27\t0.931035\n"
              "SUM\t29\t27\t0.931034\n"
              "Kick out Times : 5000000000\n"
              "Insert Items Time: 1234.57us\n"
              "Insert Item Time(last one) : 12.50ns\n");
}

// ------------------------------------------------------------- line loader

// Offers the first free slot of table 0. A full table offers nothing, or,
// with kick_when_full, slot 0 for a kick-out.
bool kick_when_full = false;
// Scanning from slot 0 places the lines in the order of the file, so the tests can find line i in
// slot i as long as there is room.
int32_t firstFree(CuckooHash* cuckoo_hash, CandidatePos* candidates, void*) {
    const HashTable* table = cuckoo_hash->tables[0];
    for (uint32_t i = 0; i < table->size; ++i) {
        if (table->slots[i].flag == 0) {
            candidates[0] = slot(0, static_cast<int32_t>(i));
            return 1;
        }
    }
    if (!kick_when_full) return 0;
    candidates[0] = slot(0, 0);
    // The single record at slot 0 is occupied, and the negative count offers it for a kick-out.
    return -1;
}

class CuckooFileTest : public CuckooTest {
protected:
    void SetUp() override {
        // The base class has to run first: it publishes the configuration the engine needs and
        // resets the shared state.
        CuckooTest::SetUp();
        kick_when_full = false;
        // mkdtemp replaces the six X characters in place, so it needs a writable string, which
        // afterwards holds the real name. Each test thus gets a directory of its own.
        std::string pattern = (std::filesystem::temp_directory_path() / "cuckoo-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        CuckooTest::TearDown();
    }

    std::string write(const std::string& content) {
        const std::string path = (dir_ / "lines.txt").string();
        // Binary mode and an explicit length write the bytes exactly as given, zero bytes and a
        // missing final newline included.
        FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file == nullptr) return path;
        EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
        std::fclose(file);
        return path;
    }
    // One table that frees the strings it holds.
    CuckooPtr makeLoader(int32_t size, int32_t max_steps) {
        CuckooPtr engine = makeEngine(1, max_steps, firstFree, size);
        // The loader stores heap copies of the lines. With this callback they are freed with the
        // table, which the engine releases when it is destroyed.
        tables_[0]->data_release = freeItem;
        return engine;
    }
    // Reads the item as a zero-terminated string, so the slot must be occupied.
    std::string text(uint32_t pos) const { return static_cast<const char*>(at(0, pos).data); }

    std::filesystem::path dir_;
};

TEST_F(CuckooFileTest, EveryLineLosesItsLastCharacter) {
    CuckooPtr engine = makeLoader(8, 1);
    // The loader removes one character from each piece without looking at it: "abc\n" becomes
    // "abc", a lone newline becomes an empty string that is still stored, and "xy" becomes "x".
    EXPECT_EQ(cuckooInsertFile(engine.get(), write("abc\n\nxy").c_str()), engine.get());
    ASSERT_EQ(tables_[0]->used, 3u);
    EXPECT_EQ(text(0), "abc");
    EXPECT_EQ(text(1), "");
    EXPECT_EQ(text(2), "x");  // the last line had no newline to give up
    EXPECT_EQ(at(0, 0).info, 0);
}

// fgets hands over at most 1023 characters at a time; each piece is an item.
TEST_F(CuckooFileTest, LongLineArrivesInPieces) {
    CuckooPtr engine = makeLoader(8, 1);
    // The first line has 1500 characters. Its first piece is 1023 a's and loses one of them; the
    // second is 477 b's and the newline and loses only the newline. The last line is exactly 1023
    // characters with its newline and fits in one piece.
    const std::string content =
        std::string(1023, 'a') + std::string(477, 'b') + "\n" + std::string(1022, 'c') + "\n";
    EXPECT_EQ(cuckooInsertFile(engine.get(), write(content).c_str()), engine.get());
    ASSERT_EQ(tables_[0]->used, 3u);
    EXPECT_EQ(text(0), std::string(1022, 'a'));
    EXPECT_EQ(text(1), std::string(477, 'b'));
    EXPECT_EQ(text(2), std::string(1022, 'c'));
}

TEST_F(CuckooFileTest, PieceBeginningWithAZeroByteIsSkipped) {
    CuckooPtr engine = makeLoader(8, 1);
    // The length 7 is given because a plain literal would end at its first zero. The first piece,
    // four bytes up to the newline, reads as a string of length 0 and has no last character to
    // drop.
    EXPECT_EQ(cuckooInsertFile(engine.get(), write(std::string("\0ab\nok\n", 7)).c_str()), engine.get());
    ASSERT_EQ(tables_[0]->used, 1u);
    EXPECT_EQ(text(0), "ok");
}

TEST_F(CuckooFileTest, EmptyFileResetsTheSummedInsertionTime) {
    CuckooPtr engine = makeLoader(8, 1);
    insert_items_time = 500.0;
    insert_file_time = -1.0;
    EXPECT_EQ(cuckooInsertFile(engine.get(), write("").c_str()), engine.get());
    // The sum is reset once per file, even if no line follows, so afterwards it covers that file
    // alone.
    EXPECT_EQ(insert_items_time, 0.0);
    EXPECT_NE(insert_file_time, -1.0);
    EXPECT_EQ(tables_[0]->used, 0u);
}

TEST_F(CuckooFileTest, UnopenableFileChangesNothing) {
    CuckooPtr engine = makeLoader(8, 1);
    insert_items_time = 500.0;
    insert_file_time = 7.0;
    const std::string path = (dir_ / "missing.txt").string();
    testing::internal::CaptureStderr();
    // A null return sets this apart from an empty file, and neither of the two times may change:
    // the file is opened before they are reset.
    EXPECT_EQ(cuckooInsertFile(engine.get(), path.c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "can't open file " + path + "\n");
    EXPECT_EQ(insert_items_time, 500.0);
    EXPECT_EQ(insert_file_time, 7.0);
}

// The string in hand when the budget runs out is in no table; the loader
// frees it (LeakSanitizer would report it otherwise) and reads no further.
TEST_F(CuckooFileTest, LoadStopsAtAFailedInsertionAndFreesTheLineInHand) {
    for (const bool kick : {false, true}) {
        SCOPED_TRACE(kick ? "the line in hand was displaced" : "the line in hand is the new one");
        kick_when_full = kick;
        // Two slots take "one" and "two", and "three" then finds the table full with a budget of
        // 1, which is two steps.
        CuckooPtr engine = makeLoader(2, 1);
        // The loader returns the engine even though it stopped early, so a non-null result does
        // not mean that every line was stored.
        EXPECT_EQ(cuckooInsertFile(engine.get(), write("one\ntwo\nthree\nfour\n").c_str()), engine.get());
        EXPECT_EQ(tables_[0]->used, 2u);
        // With kick-outs, "three" takes slot 0 and "one" is in hand when the second step is
        // refused; without them, "three" itself is the line in hand.
        EXPECT_EQ(text(0), kick ? "three" : "one");
        EXPECT_EQ(text(1), "two");
        // The loader has freed the string, so it must also clear the pointer, or a later caller
        // could use or free it again.
        EXPECT_EQ(engine->dropped_data, nullptr);
        // Both steps for "three" count in either case. A total above 2 would mean that "four" had
        // been tried as well.
        EXPECT_EQ(engine->kick_total, 2);
    }
}

}  // namespace
