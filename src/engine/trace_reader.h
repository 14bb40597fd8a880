// trace_reader.h: the vector trace readers the programs share: the fast
// buffered one and the fscanf one it agrees with byte for byte, and the
// loader that inserts a trace's vectors into an index through either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vorn.h"

// What one read of a trace number gave.
enum class TraceToken {
    kNumber,      // a number was read
    kEnd,         // only white space was left (or the input failed)
    kNotANumber,  // the text at the token's start is no number
};

// Reads trace numbers from a file descriptor through a large buffer, with
// exactly the results of fscanf("%f") in the C locale: the same float bits,
// the same bytes consumed by each read, including after a matching failure
// (glibc keeps everything it took, pushing back only the one character that
// ended a number), and the same end. A token longer than the buffer grows
// it; nothing else is held, so a trace streams through a fixed amount of
// memory.
class TraceReader {
public:
    static constexpr size_t kDefaultChunk = size_t{1} << 20;

    // Reads fd, which stays open and the caller's, at most chunk_size bytes
    // at a time (at least 1). ok() tells whether the buffer could be had.
    explicit TraceReader(int fd, size_t chunk_size = kDefaultChunk);
    ~TraceReader();
    TraceReader(const TraceReader&) = delete;
    TraceReader& operator=(const TraceReader&) = delete;

    [[nodiscard]] bool ok() const { return buffer_ != nullptr; }
    // Skips white space, then reads one number into *number. On kNotANumber
    // the bytes fscanf would have consumed are gone and *number is unchanged.
    [[nodiscard]] TraceToken next(float* number);
    // next() up to count times into numbers[0, count): the number stored
    // before a read gave no number, and that read's result in *stop
    // (kNumber when all count were read).
    [[nodiscard]] size_t read(float* numbers, size_t count, TraceToken* stop);
    // Discards one byte as fgetc would; false at the end of the input.
    bool skipByte();
    // Byte offset where the last token of next() began (after its white
    // space; read() keeps it for the token that stopped it), and of the next
    // byte to read; both -1 on input that cannot seek, as ftell gives there.
    [[nodiscard]] long tokenStart() const { return seekable_ ? token_start_ : -1; }
    [[nodiscard]] long position() const { return seekable_ ? base_ + static_cast<long>(begin_) : -1; }
    // Bytes taken from the descriptor so far.
    [[nodiscard]] long bytesRead() const { return base_ + static_cast<long>(end_); }

private:
    // Moves the unread bytes to the front and reads one more chunk. False
    // when nothing more can come: end of input, a read error or no memory
    // for a longer token.
    bool fill();

    int fd_;
    size_t chunk_;
    char* buffer_;       // capacity_ bytes; one past the data always stays writable
    size_t capacity_;
    size_t begin_ = 0;   // unread bytes are buffer_[begin_, end_)
    size_t end_ = 0;
    long base_ = 0;      // file offset of buffer_[0]
    long token_start_ = 0;
    bool eof_ = false;   // the descriptor gave its last byte
    bool seekable_;
};

// The reference reader: fscanf(" ") and fscanf("%f") on a stdio stream,
// with the same interface as TraceReader.
class PlainTraceReader {
public:
    explicit PlainTraceReader(std::FILE* file) : file_(file) {}
    [[nodiscard]] TraceToken next(float* number);
    [[nodiscard]] size_t read(float* numbers, size_t count, TraceToken* stop);
    bool skipByte() { return std::fgetc(file_) != EOF; }
    [[nodiscard]] long tokenStart() const { return token_start_; }
    [[nodiscard]] long position() const { return std::ftell(file_); }

private:
    std::FILE* file_;
    long token_start_ = 0;
};

// Reads the trace's numbers, dimension at a time, into new vectors and
// inserts them until one insertion fails. The number inserted, or -1 when
// the file cannot be opened. Uses the buffered reader, or the fscanf one in
// a VORN_PLAIN build.
[[nodiscard]] int32_t vornInsertFile(CuckooHash* vorn, const char* path);
// vornInsertFile through the buffered reader, chunk_size bytes a read; when
// standard error is a terminal, a long load shows its progress there.
[[nodiscard]] int32_t vornInsertFileFast(CuckooHash* vorn, const char* path,
                                         size_t chunk_size = TraceReader::kDefaultChunk);
// vornInsertFile through fscanf.
[[nodiscard]] int32_t vornInsertFilePlain(CuckooHash* vorn, const char* path);

// Vectors carved one after the other from large blocks and released all at
// once: a load of many small vectors then costs one allocation per block,
// not one per vector, and no release per vector at the end.
struct VectorArena;

// An empty arena, or null when memory runs out.
[[nodiscard]] VectorArena* vectorArenaCreate();
// Room for bytes (rounded up to whole floats) that stays until the arena is
// released; null when memory runs out. Null arena aborts.
[[nodiscard]] float* vectorArenaAllocate(VectorArena* arena, size_t bytes);
// Takes back the vector handed out last, which nothing may use any more;
// any other vector aborts.
void vectorArenaGiveBack(VectorArena* arena, float* vector);
// Releases every vector of the arena and the arena. Null is ignored.
void vectorArenaRelease(VectorArena* arena);

// vornInsertFile with every vector taken from arena (null aborts): the
// tables must not release the vectors (a null data release), and the arena
// is released only after the index. A vector left over by a failed
// insertion stays in the arena. Reads through fscanf in a VORN_PLAIN build.
[[nodiscard]] int32_t vornInsertFileArena(CuckooHash* vorn, const char* path, VectorArena* arena);
