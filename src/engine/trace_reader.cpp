// trace_reader.cpp: the trace readers, exact to fscanf("%f") and buffered,
// and the loader that fills an index from a trace through either.
#include "trace_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>
#include <type_traits>

#include "vorn_assert.h"

namespace {

// Character classes of the C locale, which the programs never change.
constexpr bool isSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool isDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool isHexDigit(int c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// True when c is the lower-case letter letter or its capital; EOF never is.
constexpr bool isLetter(int c, char letter) { return (c | 0x20) == letter; }

// Powers of ten that a float holds exactly.
constexpr float kExactPowers[] = {1e0F, 1e1F, 1e2F, 1e3F, 1e4F, 1e5F,
                                  1e6F, 1e7F, 1e8F, 1e9F, 1e10F};
constexpr int kMaxExactPower = 10;
constexpr uint64_t kMaxExactMantissa = uint64_t{1} << 24;

constexpr int kMaxMantissaDigits = 19;  // any 19 digits fit in 64 bits

// Eight bytes from text, the first in the lowest byte, each XORed with '0' so
// that exactly the digit bytes become 0 to 9.
uint64_t loadDigitBytes(const char* text) {
    static_assert(std::endian::native == std::endian::little);
    uint64_t bytes = 0;
    std::memcpy(&bytes, text, sizeof bytes);
    return bytes ^ 0x3030303030303030U;
}

// How many of the bytes of loadDigitBytes lead as digits, 0 to 8. Adding 0x76
// sets the top bit of every byte above 9; a carry out of such a byte can only
// disturb bytes after the first non-digit.
int leadingDigits(uint64_t digits) {
    const uint64_t above_nine = ((digits + 0x7676767676767676U) | digits) & 0x8080808080808080U;
    return above_nine == 0 ? 8 : std::countr_zero(above_nine) / 8;
}

// The value of the first count (1 to 8) digit bytes, the first the most
// significant: the others are shifted out, leaving leading zeros, and the
// eight are combined in pairs, fours and then the whole.
uint64_t digitsValue(uint64_t digits, int count) {
    uint64_t value = digits << (8 * (8 - count));
    value = value * 10 + (value >> 8);
    value = (((value & 0x000000FF000000FFU) * (100 + (uint64_t{1000000} << 32))) +
             (((value >> 16) & 0x000000FF000000FFU) * (1 + (uint64_t{10000} << 32)))) >>
            32;
    return value;
}

constexpr uint64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// What scanning a token from its first byte gave.
struct Scan {
    enum Kind { kNumber, kNotANumber, kNeedMore } kind;
    size_t consumed;  // bytes the read takes, as fscanf takes them
};

// Bytes scanSwar needs at hand: a sign and 16 more.
constexpr size_t kSwarBytes = 17;

// The commonest tokens the fast way: a sign, up to 7 digits, perhaps a point
// and up to 7 more digits, then a byte that ends the number, taken 8 bytes at
// a time without a branch per digit. Needs kSwarBytes bytes at text. Returns
// the bytes the number takes, having stored it, or 0 for any other token.
inline size_t scanSwar(const char* text, float* number) {
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    const char* start = text + i;
    const uint64_t whole = loadDigitBytes(start);
    const int whole_digits = leadingDigits(whole);
    const char after = start[whole_digits];
    uint64_t mantissa = 0;
    int fraction = 0;
    size_t end = 0;
    if (whole_digits < 8 && after == '.') {
        const uint64_t part = loadDigitBytes(start + whole_digits + 1);
        fraction = leadingDigits(part);
        end = i + static_cast<size_t>(whole_digits + 1 + fraction);
        if (fraction == 8 || whole_digits + fraction == 0 || isLetter(text[end], 'e')) return 0;
        const uint64_t high = whole_digits == 0 ? 0 : digitsValue(whole, whole_digits);
        const uint64_t low = fraction == 0 ? 0 : digitsValue(part, fraction);
        mantissa = high * kPowersOfTen[fraction] + low;
    } else if (whole_digits > 0 && whole_digits < 8 && !isLetter(after, 'e') &&
               !(whole_digits == 1 && start[0] == '0' && isLetter(after, 'x'))) {
        mantissa = digitsValue(whole, whole_digits);
        end = i + static_cast<size_t>(whole_digits);
    } else {
        return 0;
    }
    if (mantissa > kMaxExactMantissa) return 0;
    // Both operands are exact floats, so the one rounding of the division
    // gives the correctly rounded value, as strtof does.
    const float value = static_cast<float>(mantissa) / kExactPowers[fraction];
    *number = negative ? -value : value;
    return end;
}

// strtof on text[0, length), which is what fscanf hands to it. The byte after
// the text must be writable; it is restored. False when strtof takes nothing.
bool convertWithStrtof(char* text, size_t length, float* number) {
    const char saved = text[length];
    text[length] = '\0';
    char* stop = nullptr;
    const float value = std::strtof(text, &stop);
    text[length] = saved;
    if (stop == text) return false;
    *number = value;
    return true;
}

// The decimal digits text[0, length), no sign, with at least one digit and
// an exponent only if it has digits: std::from_chars, correctly rounded like
// strtof, or strtof itself for what from_chars refuses (values out of range).
float convertDecimal(char* text, size_t length) {
    float value = 0.0F;
    const std::from_chars_result result =
        std::from_chars(text, text + length, value, std::chars_format::general);
    if (result.ec == std::errc{} && result.ptr == text + length) return value;
    static_cast<void>(convertWithStrtof(text, length, &value));
    return value;
}

// Scans the token that starts at text[0] (no white space) in the way glibc's
// "%f" conversion collects it, and converts what it collected. avail bytes are
// in the buffer; past them is the end of input when at_eof, else bytes not yet
// read (kNeedMore asks for them). text[avail] must be writable.
Scan scanToken(char* text, size_t avail, bool at_eof, float* number) {
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }

    // The common case: digits, perhaps a point and more digits, and a byte
    // after them in the buffer that ends the number. A leading "0x" is hex.
    const auto finish = [&](uint64_t mantissa, int fraction, size_t end) {
        float value = 0.0F;
        if (mantissa <= kMaxExactMantissa && fraction <= kMaxExactPower) {
            // Both operands are exact floats, so the one rounding of the
            // division gives the correctly rounded value, as strtof does.
            value = static_cast<float>(mantissa) / kExactPowers[fraction];
        } else {
            value = convertDecimal(text + i, end - i);
        }
        *number = negative ? -value : value;
        return Scan{Scan::kNumber, end};
    };
    {
        size_t q = i;
        uint64_t mantissa = 0;
        int digits = 0;
        int fraction = 0;
        while (q < avail && isDigit(text[q])) {
            mantissa = mantissa * 10 + static_cast<uint64_t>(text[q] - '0');
            ++digits;
            ++q;
        }
        const bool hex = q == i + 1 && text[i] == '0' && q < avail && isLetter(text[q], 'x');
        if (q < avail && text[q] == '.') {
            ++q;
            while (q < avail && isDigit(text[q])) {
                mantissa = mantissa * 10 + static_cast<uint64_t>(text[q] - '0');
                ++digits;
                ++fraction;
                ++q;
            }
        }
        if (q < avail && !hex && digits > 0 && digits <= kMaxMantissaDigits &&
            !isLetter(text[q], 'e')) {
            return finish(mantissa, fraction, q);
        }
    }

    // Everything else, byte by byte as glibc reads it. A byte that breaks a
    // word (nan, inf, infinity) is consumed with it; a byte that ends a
    // number is pushed back.
    constexpr int kMore = -2;
    const auto at = [&](size_t n) -> int {
        if (n < avail) return static_cast<unsigned char>(text[n]);
        return at_eof ? EOF : kMore;
    };
    const auto fail = [](size_t consumed) { return Scan{Scan::kNotANumber, consumed}; };
    const auto word = [&](size_t n, const char* letters, size_t* end) -> Scan::Kind {
        for (; *letters != '\0'; ++letters, ++n) {
            const int c = at(n);
            if (c == kMore) return Scan::kNeedMore;
            if (c == EOF) {
                *end = n;
                return Scan::kNotANumber;
            }
            if (!isLetter(c, *letters)) {
                *end = n + 1;
                return Scan::kNotANumber;
            }
        }
        *end = n;
        return Scan::kNumber;
    };
    const auto convert = [&](size_t length) {
        if (!convertWithStrtof(text, length, number)) return fail(length);
        return Scan{Scan::kNumber, length};
    };

    int c = at(i);
    if (c == kMore) return {Scan::kNeedMore, 0};
    if (c == EOF) return fail(i);  // a sign at the end of input
    if (isLetter(c, 'n') || isLetter(c, 'i')) {
        const bool nan = isLetter(c, 'n');
        size_t end = 0;
        const Scan::Kind kind = word(i + 1, nan ? "an" : "nf", &end);
        if (kind != Scan::kNumber) return {kind, end};
        if (nan) return convert(end);
        // "inf" may go on to "infinity"; any other byte after it is pushed back.
        c = at(end);
        if (c == kMore) return {Scan::kNeedMore, 0};
        if (!isLetter(c, 'i')) return convert(end);
        const Scan::Kind rest = word(end + 1, "nity", &end);
        if (rest != Scan::kNumber) return {rest, end};
        return convert(end);
    }

    bool hex = false;
    bool got_digit = false;
    bool got_dot = false;
    bool got_e = false;
    char exp_char = 'e';
    size_t k = i;
    size_t exponent_at = 0;  // index of the exponent letter, when got_e
    if (c == '0') {
        c = at(++k);
        if (c == kMore) return {Scan::kNeedMore, 0};
        if (isLetter(c, 'x')) {
            hex = true;
            exp_char = 'p';
            c = at(++k);
            if (c == kMore) return {Scan::kNeedMore, 0};
        } else {
            got_digit = true;
        }
    }
    for (;;) {
        if (c == EOF) break;
        if (isDigit(c) || (!got_e && hex && isHexDigit(c))) {
            got_digit = true;
        } else if (got_e && k == exponent_at + 1 && (c == '-' || c == '+')) {
        } else if (got_digit && !got_e && isLetter(c, exp_char)) {
            got_e = true;
            got_dot = true;
            exponent_at = k;
        } else if (!got_dot && c == '.') {
            got_dot = true;
        } else {
            break;
        }
        c = at(++k);
        if (c == kMore) return {Scan::kNeedMore, 0};
    }
    // Nothing but a sign, or "0x" with no hex digit or point, is no number.
    if (k == i || (hex && k == i + 2)) return fail(k);
    if (hex) return convert(k);

    // Decimal: strtof would take the mantissa and the exponent only if the
    // exponent has a digit. A mantissa without a digit ("." or "-.") is no
    // number.
    const size_t mantissa_end = got_e ? exponent_at : k;
    if (std::none_of(text + i, text + mantissa_end, [](char d) { return isDigit(d); })) {
        return fail(k);
    }
    size_t value_end = mantissa_end;
    if (got_e) {
        size_t digits_at = exponent_at + 1;
        if (digits_at < k && (text[digits_at] == '-' || text[digits_at] == '+')) ++digits_at;
        if (digits_at < k) value_end = k;
    }
    const float value = convertDecimal(text + i, value_end - i);
    *number = negative ? -value : value;
    return {Scan::kNumber, k};
}

// Shows how far a load is on standard error while that is a terminal: a bar,
// the percentage and the megabytes, redrawn at most ten times a second and
// wiped at the end. Silent for a file that one read takes whole, and for
// anything but a regular file.
class LoadProgress {
public:
    LoadProgress(int fd, size_t chunk_size) {
        struct stat info {};
        if (isatty(STDERR_FILENO) != 1 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
        if (info.st_size <= static_cast<off_t>(chunk_size)) return;
        total_ = static_cast<long>(info.st_size);
    }
    ~LoadProgress() { clear(); }
    LoadProgress(const LoadProgress&) = delete;
    LoadProgress& operator=(const LoadProgress&) = delete;

    void update(long bytes_read) {
        if (total_ == 0 || bytes_read == last_bytes_) return;
        last_bytes_ = bytes_read;
        const double now = seconds();
        if (shown_ && now - last_draw_ < 0.1) return;
        last_draw_ = now;
        shown_ = true;
        const long done = std::min(bytes_read, total_);
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(static_cast<double>(done) * kWidth / static_cast<double>(total_));
        char bar[kWidth + 1];
        std::fill(bar, bar + kWidth, '.');
        std::fill(bar, bar + filled, '#');
        bar[kWidth] = '\0';
        constexpr double kMegabyte = 1024.0 * 1024.0;
        std::fprintf(stderr, "\rloading trace [%s] %3d%%  %.1f / %.1f MiB", bar,
                     static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total_)),
                     static_cast<double>(done) / kMegabyte, static_cast<double>(total_) / kMegabyte);
    }
    // Wipes the line, so that messages and the shell prompt start clean.
    void clear() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    static double seconds() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }

    long total_ = 0;  // file size; 0 shows nothing
    long last_bytes_ = 0;
    bool shown_ = false;
    double last_draw_ = 0.0;
};

// Stands in for LoadProgress where nothing is shown.
struct NoProgress {
    void update(long) {}
    void clear() {}
};

// Room for count floats from arena, or from malloc without one; null when
// memory runs out.
float* newVector(VectorArena* arena, int32_t count) {
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    if (arena == nullptr) return static_cast<float*>(std::malloc(bytes));
    return vectorArenaAllocate(arena, bytes);
}

// Reads the next vector of the trace: kNumber with *vector set (from arena,
// or from malloc without one); kEnd at the end of the numbers (a trailing
// partial vector is given back); kNotANumber at a token that is no number;
// and kNumber with *vector null when memory ran out.
template <typename Reader>
TraceToken readVector(Reader* reader, VectorArena* arena, int32_t dim, float** vector) {
    *vector = nullptr;
    // The first number comes before the vector is allocated, so that the end
    // of the trace allocates nothing and a failed allocation is only
    // reported with a number in hand.
    float first = 0.0F;
    TraceToken token = reader->next(&first);
    if (token != TraceToken::kNumber) return token;
    float* fresh = newVector(arena, dim);
    if (fresh == nullptr) return TraceToken::kNumber;
    fresh[0] = first;
    const size_t rest = static_cast<size_t>(dim) - 1;
    if (reader->read(fresh + 1, rest, &token) != rest) {
        // A trailing partial vector is not inserted.
        if (arena == nullptr) std::free(fresh);
        else vectorArenaGiveBack(arena, fresh);
        return token == TraceToken::kNumber ? TraceToken::kEnd : token;
    }
    *vector = fresh;
    return TraceToken::kNumber;
}

// The vectors of the trace are read kAhead at a time. Each one is hashed,
// and the slots around its buckets asked for, while the vector kAhead
// places before it is placed: its tables' memory is then on its way long
// before it is needed, and the requests are spread evenly over the load.
constexpr int32_t kAhead = 16;

// Up to kAhead vectors read in a row, and what ended the reading.
struct Chunk {
    float* vectors[kAhead] = {};
    int32_t n = 0;
    TraceToken stop = TraceToken::kNumber;  // kNumber: full, the trace may go on
    bool out_of_memory = false;
    uint32_t* buckets = nullptr;  // kAhead x l, when hashed ahead
    double* values = nullptr;     // kAhead x k
    [[nodiscard]] bool full() const { return n == kAhead && stop == TraceToken::kNumber && !out_of_memory; }
};

template <typename Reader>
void readChunk(Reader* reader, VectorArena* arena, int32_t dim, Chunk* chunk) {
    chunk->n = 0;
    chunk->stop = TraceToken::kNumber;
    chunk->out_of_memory = false;
    while (chunk->n < kAhead) {
        float* vector = nullptr;
        chunk->stop = readVector(reader, arena, dim, &vector);
        if (chunk->stop != TraceToken::kNumber) return;
        if (vector == nullptr) {
            chunk->out_of_memory = true;
            return;
        }
        chunk->vectors[chunk->n++] = vector;
    }
}

// Where two chunks are hashed ahead (vornHashAhead); ok() is false when
// memory ran out, and the loader then hashes each vector as it inserts it.
struct AheadSpace {
    LshScratch* scratch = nullptr;
    uint32_t* buckets = nullptr;
    double* values = nullptr;
    size_t l = 0;
    size_t k = 0;
    AheadSpace() {
        const LshConf* conf = global_lsh_param->conf;
        l = static_cast<size_t>(std::max(conf->l, 1));
        k = static_cast<size_t>(std::max(conf->k, 1));
        scratch = lshScratchCreate(global_lsh_param);
        buckets = static_cast<uint32_t*>(std::calloc(2 * kAhead * l, sizeof(uint32_t)));
        values = static_cast<double*>(std::calloc(2 * kAhead * k, sizeof(double)));
    }
    ~AheadSpace() {
        lshScratchRelease(scratch);
        std::free(buckets);
        std::free(values);
    }
    AheadSpace(const AheadSpace&) = delete;
    AheadSpace& operator=(const AheadSpace&) = delete;
    [[nodiscard]] bool ok() const { return scratch != nullptr && buckets != nullptr && values != nullptr; }
    // Hashes vector i of chunk; false when the index is not hashed all at once.
    bool hash(const CuckooHash* vorn, Chunk* chunk, int32_t i) const {
        return vornHashAhead(vorn, scratch, chunk->vectors[i], chunk->buckets + static_cast<size_t>(i) * l,
                             chunk->values + static_cast<size_t>(i) * k);
    }
    [[nodiscard]] VornPrehashed item(const Chunk& chunk, int32_t i) const {
        return VornPrehashed{.data = chunk.vectors[i],
                             .buckets = chunk.buckets + static_cast<size_t>(i) * l,
                             .hash_values = chunk.values + static_cast<size_t>(i) * k};
    }
};

// The body of vornInsertFile over either reader. Returns the number of
// vectors inserted; stops at the end of the numbers, at a token that is no
// number, when a vector cannot be allocated and when an insertion fails,
// always after inserting every vector before the one that stopped it.
// Vectors come from arena, or from malloc without one.
//
// The fast build reads a chunk of vectors ahead of the one it places, and
// hashes each vector of it beside the placement of the vector kAhead before
// (see kAhead). Its placements are timed a chunk at a time: the chunk's
// time, its reading left out and the hashing of the vectors ahead put in,
// goes into the stats' total, and the last vector's own placement (from the
// start of its chunk when the placement fails) stands for the last
// insertion. The tables, the report and the messages are those of one
// vector at a time.
template <typename Reader, typename Progress>
int32_t insertVectors(CuckooHash* vorn, const char* path, Reader* reader, Progress* progress,
                      VectorArena* arena) {
    const int32_t dim = global_lsh_param->conf->dimension;
#if defined(VORN_PLAIN)
    constexpr bool ahead_ok = false;
    Chunk chunks[2];
    struct {
        bool hash(const CuckooHash*, Chunk*, int32_t) const { return false; }
        [[nodiscard]] VornPrehashed item(const Chunk&, int32_t) const { return {}; }
    } ahead;
#else
    AheadSpace ahead;
    const bool ahead_ok = ahead.ok();
    Chunk chunks[2];
    for (int32_t c = 0; c < 2 && ahead_ok; ++c) {
        chunks[c].buckets = ahead.buckets + static_cast<size_t>(c) * kAhead * ahead.l;
        chunks[c].values = ahead.values + static_cast<size_t>(c) * kAhead * ahead.k;
    }
#endif
    int32_t count = 0;
    int32_t current = 0;
    readChunk(reader, arena, dim, &chunks[0]);
    bool hashed = ahead_ok && chunks[0].n > 0;
    if (hashed) {
        const InsertClock start = insertClockNow();
        for (int32_t i = 0; i < chunks[0].n && hashed; ++i) hashed = ahead.hash(vorn, &chunks[0], i);
        vorn->stats->items_time += insertClockMicroseconds(start, insertClockNow());
    }
    for (;;) {
        Chunk& now = chunks[current];
        Chunk& next = chunks[1 - current];
        next.n = 0;
        if (now.full()) readChunk(reader, arena, dim, &next);
        const InsertClock start = hashed ? insertClockNow() : InsertClock{};
        InsertClock last_start = start;
        for (int32_t i = 0; i < now.n; ++i) {
            CuckooHash* placed = nullptr;
            if (hashed) {
                // The vectors of a full chunk each have a vector ahead of
                // them in the next; the index is hashed all at once or not
                // at all, so a vector of the first chunk hashed means all are.
                if (i < next.n) static_cast<void>(ahead.hash(vorn, &next, i));
                if (i == now.n - 1) last_start = insertClockNow();
                placed = vornPlacePrehashed(vorn, ahead.item(now, i), 0);
                if (placed == nullptr || i == now.n - 1) {
                    const InsertClock end = insertClockNow();
                    vorn->stats->item_time = insertClockMicroseconds(placed == nullptr ? start : last_start, end);
                    vorn->stats->items_time += insertClockMicroseconds(start, end);
                }
            } else {
                placed = vornInsertItem(vorn, now.vectors[i], 0);
            }
            if (placed == nullptr) {
                // The vector left over is this one or one it displaced; either
                // way it is in no table, and it is ours to release (the arena
                // releases its own with the rest), as are the vectors read
                // after it.
                if (arena == nullptr) {
                    std::free(vorn->dropped_data);
                    for (int32_t rest = i + 1; rest < now.n; ++rest) std::free(now.vectors[rest]);
                    for (int32_t rest = 0; rest < next.n; ++rest) std::free(next.vectors[rest]);
                }
                vorn->dropped_data = nullptr;
                progress->clear();
                std::fprintf(stderr,
                             "vornInsertFile: kick-out budget ran out after %d vectors, loading stopped.\n",
                             count);
                return count;
            }
            count = count + 1;  // the index owns the vector now
        }
        if constexpr (std::is_same_v<Reader, TraceReader>) progress->update(reader->bytesRead());
        if (now.full()) {
            current = 1 - current;
            continue;
        }
        if (now.out_of_memory) {
            progress->clear();
            std::fputs("vornInsertFile: allocate memory failed.\n", stderr);
            return count;
        }
        if (now.stop == TraceToken::kNotANumber) {
            progress->clear();
            std::fprintf(stderr, "vornInsertFile: %s: not a number at byte offset %ld, loading stopped.\n",
                         path, reader->tokenStart());
        }
        return count;
    }
}

}  // namespace

namespace {
// Room beyond a chunk for the start of a token that a read cut off, so that
// short tokens never make the buffer grow.
constexpr size_t kCarryRoom = 256;
}  // namespace

TraceReader::TraceReader(int fd, size_t chunk_size)
    : fd_(fd),
      chunk_(std::max<size_t>(chunk_size, 1)),
      buffer_(static_cast<char*>(std::malloc(chunk_ + kCarryRoom + 1))),
      capacity_(chunk_ + kCarryRoom + 1),
      seekable_(false) {
    const off_t start = lseek(fd, 0, SEEK_CUR);
    seekable_ = start >= 0;
    base_ = seekable_ ? static_cast<long>(start) : 0;
    token_start_ = base_;
}

TraceReader::~TraceReader() { std::free(buffer_); }

bool TraceReader::fill() {
    if (eof_ || buffer_ == nullptr) return false;
    if (begin_ > 0) {
        std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
        base_ += static_cast<long>(begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (capacity_ - end_ < chunk_ + 1) {
        // A token longer than a chunk: fscanf would hold it whole as well.
        // The buffer grows by half at least, so that the copies a growing
        // token costs add up to a few times its length; when that much
        // cannot be had, by the one chunk this read needs.
        if (end_ > std::numeric_limits<size_t>::max() - chunk_ - 1) {
            eof_ = true;
            return false;
        }
        const size_t needed = end_ + chunk_ + 1;
        const size_t half = capacity_ / 2;
        const size_t wanted =
            capacity_ > std::numeric_limits<size_t>::max() - half ? needed : std::max(needed, capacity_ + half);
        size_t grown = wanted;
        char* larger = static_cast<char*>(std::realloc(buffer_, grown));
        if (larger == nullptr && wanted != needed) {
            grown = needed;
            larger = static_cast<char*>(std::realloc(buffer_, grown));
        }
        if (larger == nullptr) {
            eof_ = true;
            return false;
        }
        buffer_ = larger;
        capacity_ = grown;
    }
    ssize_t got = 0;
    do {
        got = ::read(fd_, buffer_ + end_, chunk_);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        eof_ = true;  // a read error ends the input, as it does for fscanf
        return true;
    }
    end_ += static_cast<size_t>(got);
    return true;
}

TraceToken TraceReader::next(float* number) {
    for (;;) {
        while (begin_ < end_ && isSpace(buffer_[begin_])) ++begin_;
        if (begin_ < end_) break;
        if (!fill()) {
            token_start_ = base_ + static_cast<long>(begin_);
            return TraceToken::kEnd;
        }
    }
    token_start_ = base_ + static_cast<long>(begin_);
    if (end_ - begin_ >= kSwarBytes) {
        const size_t used = scanSwar(buffer_ + begin_, number);
        if (used != 0) {
            begin_ += used;
            return TraceToken::kNumber;
        }
    }
    for (;;) {
        const Scan scan = scanToken(buffer_ + begin_, end_ - begin_, eof_, number);
        if (scan.kind != Scan::kNeedMore) {
            begin_ += scan.consumed;
            return scan.kind == Scan::kNumber ? TraceToken::kNumber : TraceToken::kNotANumber;
        }
        // The token runs past the buffer: read on and scan it again whole.
        // No token goes past a white space, so the scan is repeated once
        // the bytes read since hold one, or once the buffer holds twice
        // what was scanned: a long token is scanned a few times over, not
        // once a read, and a load stays linear in its input. Without memory
        // for the token, fscanf's read fails as at the end of input.
        const size_t scanned = end_ - begin_;
        size_t checked = scanned;
        for (;;) {
            if (!fill()) return TraceToken::kEnd;
            if (eof_) break;
            const char* fresh = buffer_ + begin_ + checked;
            const char* last = buffer_ + end_;
            if (std::any_of(fresh, last, [](char c) { return isSpace(c); })) break;
            checked = end_ - begin_;
            if (checked - scanned >= scanned) break;
        }
    }
}

size_t TraceReader::read(float* numbers, size_t count, TraceToken* stop) {
    size_t n = 0;
    while (n < count) {
        // The inner loop of a load: next() without the call, in locals, while
        // the buffer holds whole tokens of the common form.
        const char* const buffer = buffer_;
        const size_t end = end_;
        size_t at = begin_;
        for (; n < count; ++n) {
            while (at < end && isSpace(buffer[at])) ++at;
            if (end - at < kSwarBytes) break;
            const size_t used = scanSwar(buffer + at, numbers + n);
            if (used == 0) break;
            at += used;
        }
        begin_ = at;
        if (n == count) break;
        const TraceToken token = next(numbers + n);
        if (token != TraceToken::kNumber) {
            *stop = token;
            return n;
        }
        ++n;
    }
    *stop = TraceToken::kNumber;
    return count;
}

bool TraceReader::skipByte() {
    if (begin_ == end_ && !fill()) return false;
    if (begin_ == end_) return false;
    ++begin_;
    return true;
}

size_t PlainTraceReader::read(float* numbers, size_t count, TraceToken* stop) {
    for (size_t n = 0; n < count; ++n) {
        const TraceToken token = next(numbers + n);
        if (token != TraceToken::kNumber) {
            *stop = token;
            return n;
        }
    }
    *stop = TraceToken::kNumber;
    return count;
}

TraceToken PlainTraceReader::next(float* number) {
    // Skipping the blanks first lets a bad token be reported where it starts.
    if (std::fscanf(file_, " ") == EOF) return TraceToken::kEnd;
    token_start_ = std::ftell(file_);
    const int scanned = std::fscanf(file_, "%f", number);
    if (scanned == EOF) return TraceToken::kEnd;
    return scanned == 1 ? TraceToken::kNumber : TraceToken::kNotANumber;
}

int32_t vornInsertFile(CuckooHash* vorn, const char* path) {
#if VORN_PLAIN
    return vornInsertFilePlain(vorn, path);
#else
    return vornInsertFileFast(vorn, path);
#endif
}

namespace {

int32_t loadPlain(CuckooHash* vorn, const char* path, VectorArena* arena) {
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        std::fprintf(stderr, "can't open file %s\n", path);
        return -1;
    }
    PlainTraceReader reader(file);
    NoProgress progress;
    const int32_t count = insertVectors(vorn, path, &reader, &progress, arena);
    std::fclose(file);
    return count;
}

int32_t loadFast(CuckooHash* vorn, const char* path, size_t chunk_size, VectorArena* arena) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "can't open file %s\n", path);
        return -1;
    }
    int32_t count = 0;
    {
        TraceReader reader(fd, chunk_size);
        if (!reader.ok()) {
            // No room for the buffer: stdio copes with whatever it gets.
            close(fd);
            return loadPlain(vorn, path, arena);
        }
        LoadProgress progress(fd, chunk_size);
        count = insertVectors(vorn, path, &reader, &progress, arena);
    }
    close(fd);
    return count;
}

}  // namespace

int32_t vornInsertFileFast(CuckooHash* vorn, const char* path, size_t chunk_size) {
    return loadFast(vorn, path, chunk_size, nullptr);
}

int32_t vornInsertFilePlain(CuckooHash* vorn, const char* path) { return loadPlain(vorn, path, nullptr); }

int32_t vornInsertFileArena(CuckooHash* vorn, const char* path, VectorArena* arena) {
    VORN_ASSERT(arena != nullptr);
#if VORN_PLAIN
    return loadPlain(vorn, path, arena);
#else
    return loadFast(vorn, path, TraceReader::kDefaultChunk, arena);
#endif
}

// ---------------------------------------------------------------------------
// The vector arena

namespace {

// Blocks hold this many bytes of vectors, or one vector when it is larger.
constexpr size_t kArenaBlockBytes = size_t{1} << 20;

}  // namespace

// One block: its header, then the vectors.
struct ArenaBlock {
    ArenaBlock* previous;  // the block filled before this one, or null
    size_t capacity;       // bytes for vectors after the header
};

struct VectorArena {
    ArenaBlock* last;  // the block vectors are taken from; null before the first
    size_t used;       // bytes of it taken
    size_t given;      // bytes of the last vector handed out, for vectorArenaGiveBack
};

namespace {

// The vectors of a block start after its header, at the alignment of any type.
constexpr size_t kArenaHeader =
    (sizeof(ArenaBlock) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

char* blockData(ArenaBlock* block) { return reinterpret_cast<char*>(block) + kArenaHeader; }

}  // namespace

VectorArena* vectorArenaCreate() {
    auto* arena = static_cast<VectorArena*>(std::malloc(sizeof(VectorArena)));
    if (arena == nullptr) return nullptr;
    *arena = VectorArena{.last = nullptr, .used = 0, .given = 0};
    return arena;
}

float* vectorArenaAllocate(VectorArena* arena, size_t bytes) {
    VORN_ASSERT(arena != nullptr);
    // Each vector starts on a float boundary; sizes are whole floats.
    bytes = (bytes + sizeof(float) - 1) / sizeof(float) * sizeof(float);
    if (bytes == 0) bytes = sizeof(float);
    if (arena->last == nullptr || arena->last->capacity - arena->used < bytes) {
        if (bytes > std::numeric_limits<size_t>::max() - kArenaHeader) return nullptr;
        // A whole block, or when that cannot be had, room for this vector
        // alone: a load then stops where one allocation per vector would.
        size_t capacity = std::max(bytes, kArenaBlockBytes);
        void* memory = std::malloc(kArenaHeader + capacity);
        if (memory == nullptr && capacity != bytes) {
            capacity = bytes;
            memory = std::malloc(kArenaHeader + capacity);
        }
        if (memory == nullptr) return nullptr;
        auto* block = static_cast<ArenaBlock*>(memory);
        *block = ArenaBlock{.previous = arena->last, .capacity = capacity};
        arena->last = block;
        arena->used = 0;
    }
    float* vector = reinterpret_cast<float*>(blockData(arena->last) + arena->used);
    arena->used += bytes;
    arena->given = bytes;
    return vector;
}

void vectorArenaGiveBack(VectorArena* arena, float* vector) {
    VORN_ASSERT(arena != nullptr);
    VORN_ASSERT(arena->last != nullptr && arena->given != 0);
    VORN_ASSERT(reinterpret_cast<char*>(vector) == blockData(arena->last) + arena->used - arena->given);
    arena->used -= arena->given;
    arena->given = 0;
}

void vectorArenaRelease(VectorArena* arena) {
    if (arena == nullptr) return;
    for (ArenaBlock* block = arena->last; block != nullptr;) {
        ArenaBlock* previous = block->previous;
        std::free(block);
        block = previous;
    }
    std::free(arena);
}
