// datasets.cpp: the vector file readers and the .ivecs writer.
#include "datasets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#ifdef VORN_EVAL_WITH_HDF5
#include <hdf5.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "progress.h"

// Loads vectors from text, TEXMEX, IDX and HDF5 files into one flat float array, and reads and
// writes .ivecs integer records. VectorInput::open() has to come first: it picks the format from
// the name and the first bytes and parses the header. After that read() takes the data front to
// back, while readRows() fetches a range by position where the file allows it. The stream readers
// pull bytes from ByteSource and hand values to Sink, which charges the MemoryBudget before they
// are stored. Errors come back as strings, empty on success; a failed load returns its charge and
// leaves an empty Dataset.
static_assert(std::endian::native == std::endian::little,
              "the TEXMEX readers copy little-endian values as they are");

namespace {

// The largest dimension a TEXMEX record may announce; a larger one means the
// file is not of that format (or is damaged), not that it has such vectors.
constexpr int32_t kMaxDimension = 1 << 20;
// Characters of a text number, more than any float needs.
constexpr size_t kMaxToken = 255;

// Runs snprintf twice: the first pass has no buffer and just measures, the second writes. The
// size() + 1 lets the terminator fall on the null that std::string keeps after its text. A
// negative length, which snprintf gives for an encoding error, becomes an empty string.
std::string printfString(const char* pattern, auto... args) {
    const int length = std::snprintf(nullptr, 0, pattern, args...);
    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

// The size test must come first: for a text shorter than the tail, the subtraction in the compare
// would wrap around to a huge position.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The bytes of a file, decompressed when it starts with the gzip magic,
// read through one buffer from one descriptor: the file is opened once and
// read front to back, so a pipe or a FIFO is read like a file. offset()
// counts the bytes handed out so far, in the uncompressed data.
class ByteSource {
public:
    ByteSource() = default;
    // Not copyable, because the destructor closes the descriptor and ends the zlib stream; two
    // copies would release both twice.
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;
    ~ByteSource() {
        // inflating_ is set after inflateInit2 has succeeded, so a stream that was never set up is
        // not ended.
        if (inflating_) inflateEnd(&stream_);
        if (fd_ >= 0) ::close(fd_);
    }

    // Opens path and looks at its first bytes. An empty string, or the error.
    std::string open(const std::string& path) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return printfString("%s: can't open: %s.", path.c_str(), std::strerror(errno));
        struct stat info{};
        if (fstat(fd_, &info) == 0) {
            // When fstat fails, regular_ stays false and the size 0, so the input is treated like
            // a pipe: no row access and no count derived from its size.
            regular_ = S_ISREG(info.st_mode);
            if (regular_) file_size_ = static_cast<uint64_t>(info.st_size);
            // Opening a folder read-only succeeds on Linux, so it has to be caught here to get a
            // clear message instead of a failing first read.
            if (S_ISDIR(info.st_mode)) return printfString("%s: can't read: it is a folder.", path.c_str());
        }
        // A pipe may hand over a few bytes at a time, so this reads on until the 8 bytes of the
        // longest signature are there or the input ends. A 3-byte file leaves the loop with
        // raw_end_ at 3.
        while (raw_end_ < 8 && refillRaw()) {
        }
        if (!error_.empty()) return error_;
        signature_size_ = std::min<size_t>(raw_end_, sizeof signature_);
        std::memcpy(signature_, raw_.data(), signature_size_);
        // The gzip decision rests on the content and not on a .gz ending, so a compressed file of
        // another name is unpacked as well and a plain file named .gz is read as it is.
        if (raw_end_ >= 2 && raw_[0] == 0x1f && raw_[1] == 0x8b) {
            stream_ = z_stream{};
            // 16 + 15: a gzip header and trailer around a deflate stream with
            // the largest window.
            if (inflateInit2(&stream_, 16 + 15) != Z_OK) {
                return printfString("%s: can't start decompressing (zlib).", path.c_str());
            }
            inflating_ = true;
            // The bytes already read become the first input of zlib. They can't be read again, as
            // a pipe has no way back.
            stream_.next_in = raw_.data();
            stream_.avail_in = static_cast<uInt>(raw_end_);
        } else {
            // The bytes read so far are the start of the data.
            std::memcpy(buffer_.data(), raw_.data(), raw_end_);
            // From here on a plain file bypasses raw_: fill() reads straight into buffer_. The
            // copy fits because both buffers have 64 KiB.
            end_ = raw_end_;
            raw_end_ = 0;
        }
        return {};
    }

    [[nodiscard]] bool gzipped() const { return inflating_; }
    [[nodiscard]] bool regular() const { return regular_; }
    [[nodiscard]] int descriptor() const { return fd_; }
    // The first bytes of the file as stored, before any decompression.
    [[nodiscard]] const unsigned char* signature() const { return signature_; }
    [[nodiscard]] size_t signatureSize() const { return signature_size_; }

    // Stays the same when fill() shifts the buffer, since what position_ loses there consumed_
    // gains.
    [[nodiscard]] uint64_t offset() const { return consumed_ + position_; }
    // How far into the file on disk reading has come, for the progress bar.
    [[nodiscard]] uint64_t filePosition() const { return raw_read_; }
    [[nodiscard]] uint64_t fileSize() const { return file_size_; }
    // Set when reading failed or the compressed data is damaged.
    [[nodiscard]] const std::string& error() const { return error_; }

    // Makes at least n bytes (fewer at the end of the data) available at
    // the current position without consuming them; their count.
    size_t peek(size_t n, const unsigned char** bytes) {
        // The pointer is taken after the loop because fill() moves the unread bytes to the front
        // of the buffer. It holds until the next call that fills again.
        while (end_ - position_ < n && fill()) {
        }
        *bytes = buffer_.data() + position_;
        return std::min(n, end_ - position_);
    }

    // The next byte, or -1 at the end of the data.
    int get() {
        // A read error gives -1 too, so a caller that sees -1 has to look at error() before taking
        // it for the end of the data.
        if (position_ == end_ && !fill()) return -1;
        return buffer_[position_++];
    }

    // Copies up to n bytes to out; fewer only at the end of the data.
    size_t read(void* out, size_t n) {
        auto* bytes = static_cast<unsigned char*>(out);
        size_t done = 0;
        // Copies in steps, so n may be larger than the buffer: an .fvecs record of the largest
        // dimension has 4 MiB of values and passes through the 64 KiB buffer piece by piece. A
        // short count can also mean a read error, which is why the readers test error() before
        // they report a truncated file.
        while (done < n) {
            if (position_ == end_ && !fill()) break;
            const size_t step = std::min(n - done, end_ - position_);
            std::memcpy(bytes + done, buffer_.data() + position_, step);
            position_ += step;
            done += step;
        }
        return done;
    }

    // " of the uncompressed data" for a gzipped file, so that an offset in a
    // message is not looked for in the compressed bytes.
    [[nodiscard]] const char* offsetNote() const { return inflating_ ? " of the uncompressed data" : ""; }

private:
    // Appends what the descriptor gives to the raw buffer; false at its end
    // or on an error.
    bool refillRaw() {
        // A full buffer gives false as well. inflateSome() sets raw_end_ to 0 before it calls, so
        // there false means the end of the file or an error.
        if (raw_end_ == raw_.size()) return false;
        for (;;) {
            const ssize_t got = ::read(fd_, raw_.data() + raw_end_, raw_.size() - raw_end_);
            // A signal interrupted the read before any byte came; that is no failure, so it is
            // tried again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error_ = printfString("%s: read error after byte offset %llu: %s.", path_.c_str(),
                                      static_cast<unsigned long long>(raw_read_), std::strerror(errno));
                return false;
            }
            raw_end_ += static_cast<size_t>(got);
            raw_read_ += static_cast<uint64_t>(got);
            return got > 0;
        }
    }

    std::string damaged(const char* why) {
        // The offset counts the uncompressed bytes accepted before this call. What a failing
        // inflate call produced is not included, as fill() drops it.
        return printfString("%s: gzip data damaged or cut short after byte offset %llu of the "
                            "uncompressed data (zlib: %s).",
                            path_.c_str(), static_cast<unsigned long long>(consumed_ + end_), why);
    }

    // Decompresses into out, up to room bytes; the count, 0 at the end of the
    // last gzip member or on an error.
    size_t inflateSome(unsigned char* out, size_t room) {
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(room);
        // Goes on until at least one byte came out. A gzip header or an empty member takes input
        // and yields nothing, and returning 0 for it would make fill() report the end of the data
        // too early.
        while (stream_.avail_out == room) {
            if (stream_.avail_in == 0) {
                // The raw buffer may be overwritten from its start only once zlib has used up its
                // input, since next_in points into it.
                raw_end_ = 0;
                if (!refillRaw()) {
                    if (!error_.empty()) return 0;
                    // The file may end only directly after a complete gzip member. Anywhere else
                    // the end means the stream was cut, even if the bytes so far unpacked well.
                    if (!member_ended_) error_ = damaged("unexpected end of file");
                    return 0;
                }
                stream_.next_in = raw_.data();
                stream_.avail_in = static_cast<uInt>(raw_end_);
            }
            // The reset waits until more input is there. Done at once at the end of a member, it
            // would clear member_ended_, and a file that simply ends there would be reported as
            // cut short. inflateReset keeps the input and output pointers, so the next member, as
            // in two .gz files joined by cat, continues in the same buffers.
            if (member_ended_) {
                // Another gzip member follows the last one.
                if (inflateReset(&stream_) != Z_OK) {
                    error_ = damaged("reset failed");
                    return 0;
                }
                member_ended_ = false;
            }
            // Z_BUF_ERROR says that no progress was possible with the given buffers, not that the
            // data is bad, so the loop goes round and fetches more input.
            const int code = inflate(&stream_, Z_NO_FLUSH);
            if (code == Z_STREAM_END) {
                member_ended_ = true;
            } else if (code != Z_OK && code != Z_BUF_ERROR) {
                error_ = damaged(stream_.msg != nullptr ? stream_.msg : "inflate failed");
                return 0;
            }
        }
        return room - stream_.avail_out;
    }

    // Moves what is left of the buffer to its front and appends more data;
    // false when nothing more came.
    bool fill() {
        // The first error is final: later calls get nothing more, and the original message stays.
        if (!error_.empty()) return false;
        // With 3 unread bytes at position 65533, the 3 bytes move to the front, consumed_ grows by
        // 65533, position_ becomes 0 and end_ becomes 3; offset() gives 65533 before and after.
        // consumed_ must be updated before position_ is cleared. The regions can overlap, hence
        // memmove.
        const size_t left = end_ - position_;
        if (position_ > 0) std::memmove(buffer_.data(), buffer_.data() + position_, left);
        consumed_ += position_;
        position_ = 0;
        end_ = left;
        size_t got = 0;
        if (inflating_) {
            got = inflateSome(buffer_.data() + end_, buffer_.size() - end_);
        } else {
            for (;;) {
                const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    error_ = printfString("%s: read error after byte offset %llu: %s.", path_.c_str(),
                                          static_cast<unsigned long long>(consumed_ + end_), std::strerror(errno));
                    return false;
                }
                got = static_cast<size_t>(n);
                // For plain files raw_read_ is counted here, for gzipped ones in refillRaw(); in
                // both cases it measures bytes on disk, which is what fileSize() is compared with.
                raw_read_ += got;
                break;
            }
        }
        // inflateSome() reports a failure through error_ and a count of 0, so the error is checked
        // before the new bytes are accepted.
        if (!error_.empty()) return false;
        end_ += got;
        return got > 0;
    }

private:
    std::string path_;
    int fd_ = -1;
    // Kept apart because raw_ is overwritten by later reads and buffer_ may hold unpacked data.
    unsigned char signature_[8] = {};
    size_t signature_size_ = 0;
    bool regular_ = false;
    uint64_t file_size_ = 0;  // 0 for anything but a regular file
    std::vector<unsigned char> raw_ = std::vector<unsigned char>(1 << 16);  // compressed input
    size_t raw_end_ = 0;
    uint64_t raw_read_ = 0;  // bytes read from the descriptor
    z_stream stream_{};
    bool inflating_ = false;
    // True from the end of one gzip member until input for the next one arrives.
    bool member_ended_ = false;
    std::vector<unsigned char> buffer_ = std::vector<unsigned char>(1 << 16);  // the data
    size_t position_ = 0;
    size_t end_ = 0;
    uint64_t consumed_ = 0;  // bytes of the data before the buffer's start
    std::string error_;
};

// The progress bar of one load, advanced by the bytes read from the file.
class LoadProgress {
public:
    // The size is 0 for a pipe, so the total is raised to 1. The source is held by reference and
    // has to outlive this object.
    LoadProgress(const std::string& label, const ByteSource& source)
        : source_(source), progress_(label, std::max<uint64_t>(source.fileSize(), 1)) {}
    void tick() {
        // The readers tick once per vector; the bar moves on each 256th tick to keep its cost out
        // of the loop. Being measured in bytes on disk, it also fits a gzipped file, whose
        // unpacked size is not known.
        if (++calls_ % 256 == 0) progress_.update(source_.filePosition());
    }

private:
    const ByteSource& source_;
    Progress progress_;
    uint64_t calls_ = 0;
};

// uint64_t may be unsigned long, and %llu needs exactly unsigned long long: arguments passed
// through "..." are not converted to what the pattern expects.
unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// A fixed set of characters, unlike std::isspace, which follows the locale. The -1 that get()
// gives at the end is not a blank, so loops over tokens test for it separately.
bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Where the values of one load go: each vector is charged to the budget
// before it is stored, and the storage grows in steps the budget allows.
template <typename T>
class Sink {
public:
    // Keeps a reference to path and pointers to the values and the budget; the caller keeps them
    // alive as long as the sink.
    Sink(const std::string& path, std::vector<T>* values, MemoryBudget* budget)
        : path_(path), values_(values), budget_(budget) {}

    // Room for n more values, or the error once they would pass the budget.
    std::string makeRoom(size_t n, size_t vectors_so_far) {
        // The order matters: the budget is asked first, then the storage grows, and the charge is
        // booked last. If reserve() throws, these n values have not been charged, and refund()
        // returns exactly what was booked.
        const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(T);
        if (!budget_->fits(bytes)) {
            return printfString("%s: stopped at vector %zu: the vectors read so far fill the memory budget of %s "
                                "(--max-memory).",
                                path_.c_str(), vectors_so_far, describeBytes(budget_->limit).c_str());
        }
        // Doubles the capacity to keep copying rare, but not past what the budget still allows.
        // With dimension 128 the first call reserves 1024 floats, enough for 8 vectors; the ninth
        // asks for 2048. If the budget then has room for 300 more floats, the request shrinks to
        // 1324. A limit of 0 skips this cap.
        if (values_->size() + n > values_->capacity()) {
            uint64_t wanted = std::max<uint64_t>(2 * static_cast<uint64_t>(values_->capacity()),
                                                 static_cast<uint64_t>(values_->size()) + n);
            wanted = std::max<uint64_t>(wanted, 1024);
            if (budget_->limit != 0) {
                wanted = std::min<uint64_t>(wanted, values_->size() + budget_->left() / sizeof(T));
            }
            wanted = std::min<uint64_t>(wanted, values_->max_size());
            values_->reserve(static_cast<size_t>(wanted));
        }
        budget_->used += bytes;
        charged_ += bytes;
        return {};
    }
    // Does not look at the budget: makeRoom() must have been called for the value before.
    void push(T value) { values_->push_back(value); }
    // Gives the charge back after a failed load.
    void refund() {
        // Clearing charged_ makes a second call change nothing.
        budget_->used -= charged_;
        charged_ = 0;
    }

private:
    const std::string& path_;
    std::vector<T>* values_;
    MemoryBudget* budget_;
    uint64_t charged_ = 0;
};

// A text trace: one vector a line, its numbers separated by blanks; a line
// of blanks only is skipped. A line with another count of numbers than the
// dimension is an error naming the line and both counts.
std::string readText(ByteSource& source, const std::string& path, const LoadOptions& options,
                     LoadProgress& progress, Sink<float>& sink, Dataset* out) {
    // This is the first place where the dimension of a text trace is checked; open() takes it over
    // from the options as it is.
    if (options.dimension < 1) {
        return printfString("%s: a text trace does not say its dimension: set dimension in the "
                      "configuration or with --set dimension=N.",
                      path.c_str());
    }
    const auto dim = static_cast<size_t>(options.dimension);
    out->dimension = options.dimension;
    char token[kMaxToken + 1];
    uint64_t line = 1;
    size_t in_line = 0;  // numbers read on this line
    // The line ends: a vector when it held dim numbers, nothing when none.
    auto endLine = [&]() -> std::string {
        // Called for each newline and once more at the end of the data. An empty line passes with
        // in_line at 0, yet still advances the line number, so that messages match what an editor
        // shows.
        if (in_line != 0 && in_line != dim) {
            return printfString("%s: line %llu has %zu number%s; each line must hold one vector of dimension %zu.",
                                path.c_str(), ull(line), in_line, in_line == 1 ? "" : "s", dim);
        }
        if (in_line == dim) progress.tick();
        in_line = 0;
        ++line;
        return {};
    };
    // c is always the next character not yet dealt with. Each branch below has to leave it that
    // way, or a newline would be lost and two lines would run together.
    int c = source.get();
    for (;;) {
        while (c != -1 && c != '\n' && isSpace(c)) c = source.get();
        if (c == -1) break;
        if (c == '\n') {
            std::string error = endLine();
            if (!error.empty()) return error;
            // Tested after a complete line, so reading stops with whole vectors. What follows the
            // limit is not looked at, and mistakes there go unreported.
            if (options.limit != 0 && out->count() == options.limit) return {};
            c = source.get();
            continue;
        }
        // get() has already consumed the first character of the token, so the token began one byte
        // before the current offset.
        const uint64_t token_start = source.offset() - 1;
        size_t length = 0;
        // Characters past kMaxToken are counted without being stored: the buffer can't overflow,
        // and the length still shows below that the token was too long.
        while (c != -1 && !isSpace(c)) {
            if (length < kMaxToken) token[length] = static_cast<char>(c);
            ++length;
            c = source.get();
        }
        // Has to come before the parsing: a read error in the middle of 123 would leave 12, which
        // is a valid number.
        if (!source.error().empty()) return source.error();
        const size_t kept = std::min(length, kMaxToken);
        token[kept] = '\0';
        char* end = nullptr;
        // The token counts as a number if strtof uses it up to its end. For 1.5x it stops at the
        // x, so end differs from token + kept and the line is refused. Spellings strtof knows,
        // such as inf and nan, pass.
        const float value = std::strtof(token, &end);
        if (length > kMaxToken || end != token + kept || std::memchr(token, '\0', kept) != nullptr) {
            // Shows at most 24 characters and replaces unprintable ones, so a binary file read as
            // text does not spill control codes into the terminal.
            std::string shown(token, std::min<size_t>(kept, 24));
            for (char& ch : shown) {
                if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) ch = '?';
            }
            return printfString("%s: malformed on line %llu at byte offset %llu%s: '%s%s' is not a number.",
                                path.c_str(), ull(line), ull(token_start), source.offsetNote(), shown.c_str(),
                                kept > 24 ? "..." : "");
        }
        // Room is made for the whole vector at its first number. The earlier lines all held dim
        // numbers, or endLine() would have stopped the load, so the division gives the count of
        // vectors so far.
        if (in_line == 0) {
            std::string error = sink.makeRoom(dim, out->values.size() / dim);
            if (!error.empty()) return error;
        }
        // The numbers past dim are only counted, for the message.
        if (in_line < dim) sink.push(value);
        ++in_line;
    }
    // The error is tested first, as a line cut by a failed read would otherwise be blamed for its
    // count of numbers. endLine() then checks a last line that has no newline; after a final
    // newline in_line is 0 and it does nothing.
    if (!source.error().empty()) return source.error();
    return endLine();
}

// Reads the dimension field of the first TEXMEX record into *dimension: 0
// for an empty file. An empty string, or the error.
std::string readTexmexHeader(ByteSource& source, const std::string& path, int32_t* dimension) {
    *dimension = 0;
    unsigned char header[4];
    const size_t got = source.read(header, 4);
    if (!source.error().empty()) return source.error();
    // An empty file is no error here: the dimension stays 0, which makes readTexmex() return at
    // once, and the caller decides what no vectors means.
    if (got == 0) return {};
    if (got < 4) {
        return printfString("%s: truncated at byte offset %llu%s: vector 0 stops inside its dimension field.",
                            path.c_str(), ull(source.offset()), source.offsetNote());
    }
    int32_t d = 0;
    // memcpy because the bytes need not be aligned for an int32_t. It gives the right value as the
    // host is little-endian, which the assertion at the top ensures.
    std::memcpy(&d, header, 4);
    // The bound also limits the record buffer allocated from this value: at most 4 MiB for 4-byte
    // elements. Without it a damaged field could ask for gigabytes.
    if (d < 1 || d > kMaxDimension) {
        return printfString("%s: malformed at byte offset 0%s: dimension %d is out of range (1 to %d).",
                            path.c_str(), source.offsetNote(), d, kMaxDimension);
    }
    *dimension = d;
    return {};
}

// Reads TEXMEX records of Element values into the sink as Out, after the
// dimension field of the first record, which readTexmexHeader read: every
// record must have that dimension.
template <typename Element, typename Out>
std::string readTexmex(ByteSource& source, const std::string& path, size_t limit, LoadProgress* progress,
                       int32_t dimension, Sink<Out>& sink, size_t* count) {
    *count = 0;
    if (dimension == 0) return {};
    // One buffer serves all the records, since they must share the dimension.
    std::vector<Element> record(static_cast<size_t>(dimension));
    for (;;) {
        // Tested before the next header is read, so damage past the limit does not fail the load.
        // A limit of 0 means no limit.
        if (limit != 0 && *count == limit) return {};
        // The dimension field of the first record is already consumed, so that record begins here
        // with its values.
        if (*count > 0) {
            const uint64_t record_start = source.offset();
            unsigned char header[4];
            const size_t got = source.read(header, 4);
            if (!source.error().empty()) return source.error();
            // Running out exactly between two records is the regular end of a file; stopping
            // later, inside a record, is a truncation.
            if (got == 0) return {};
            if (got < 4) {
                return printfString("%s: truncated at byte offset %llu%s: vector %zu stops inside its dimension "
                                    "field.",
                                    path.c_str(), ull(source.offset()), source.offsetNote(), *count);
            }
            int32_t d = 0;
            std::memcpy(&d, header, 4);
            if (d != dimension) {
                return printfString("%s: malformed at byte offset %llu%s: vector %zu has dimension %d, the first "
                                    "had %d.",
                                    path.c_str(), ull(record_start), source.offsetNote(), *count, d, dimension);
            }
        }
        const size_t bytes = record.size() * sizeof(Element);
        const size_t body = source.read(record.data(), bytes);
        if (!source.error().empty()) return source.error();
        if (body < bytes) {
            return printfString("%s: truncated at byte offset %llu%s: vector %zu ends after %zu of its %zu bytes.",
                          path.c_str(), ull(source.offset()), source.offsetNote(), *count, body, bytes);
        }
        std::string error = sink.makeRoom(record.size(), *count);
        if (!error.empty()) return error;
        // Turning int32_t into float is exact up to 2^24; 16777217 becomes 16777216.
        // loadIntVectors() therefore uses int32_t as Out and keeps its integers exact.
        for (const Element element : record) sink.push(static_cast<Out>(element));
        // Raised after the record is stored, so in the messages above it is the index of the
        // record at fault, counted from 0.
        ++*count;
        if (progress != nullptr) progress->tick();
    }
}

// IDX headers are big-endian, unlike the TEXMEX fields. The casts come before the shifts because a
// byte is promoted to int, where a shift by 24 could reach the sign bit. The bytes 00 00 ea 60
// give 60000.
uint32_t bigEndian32(const unsigned char* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

// Reads the IDX header: the vector count and the elements per vector.
std::string readIdxHeader(ByteSource& source, const std::string& path, uint32_t* count, int32_t* dimension) {
    // The magic number holds two zero bytes, the element type and the number of dimensions,
    // followed by one 4-byte size per dimension. The first size is the vector count; the others
    // multiply to the elements per vector.
    unsigned char magic[4];
    if (source.read(magic, 4) < 4) {
        if (!source.error().empty()) return source.error();
        return printfString("%s: truncated at byte offset %llu%s: the IDX magic number needs 4 bytes.",
                      path.c_str(), ull(source.offset()), source.offsetNote());
    }
    const uint32_t code = bigEndian32(magic);
    if (magic[2] != 0x08) {
        return printfString("%s: malformed at byte offset 2%s: IDX element type 0x%02x (magic 0x%08x) is not "
                      "0x08, unsigned bytes.",
                      path.c_str(), source.offsetNote(), magic[2], code);
    }
    const int dims = magic[3];
    if (dims == 1) {
        return printfString("%s: malformed at byte offset 3%s: an IDX file of one dimension (magic 0x%08x) "
                      "holds labels, not vectors.",
                      path.c_str(), source.offsetNote(), code);
    }
    if (dims == 0) {
        return printfString("%s: malformed at byte offset 3%s: an IDX file of no dimension (magic 0x%08x).",
                      path.c_str(), source.offsetNote(), code);
    }
    // dims comes from a single byte, so this is at most 255 sizes or 1020 bytes.
    std::vector<unsigned char> sizes(static_cast<size_t>(dims) * 4);
    if (source.read(sizes.data(), sizes.size()) < sizes.size()) {
        if (!source.error().empty()) return source.error();
        return printfString("%s: truncated at byte offset %llu%s: the IDX header needs %d bytes.", path.c_str(),
                      ull(source.offset()), source.offsetNote(), 4 + 4 * dims);
    }
    *count = bigEndian32(sizes.data());
    uint64_t elements = 1;
    // Sizes of 60000, 28 and 28 give 60000 vectors of 784 elements. The loop leaves as soon as the
    // product passes kMaxDimension: before each step it is at most 2^20 and a size is below 2^32,
    // so the 64-bit product can't overflow. A size of 0 gives 0 elements, refused below.
    for (int i = 1; i < dims; ++i) {
        elements *= bigEndian32(sizes.data() + 4 * i);
        if (elements > static_cast<uint64_t>(kMaxDimension)) break;
    }
    if (elements < 1 || elements > static_cast<uint64_t>(kMaxDimension)) {
        return printfString("%s: malformed at byte offset 8%s: IDX vectors of %llu elements (1 to %d expected).",
                      path.c_str(), source.offsetNote(), ull(elements), kMaxDimension);
    }
    *dimension = static_cast<int32_t>(elements);
    return {};
}

std::string readIdx(ByteSource& source, const std::string& path, size_t limit, LoadProgress& progress,
                    uint32_t count, Sink<float>& sink, Dataset* out) {
    // The count from the header is not trusted to allocate anything here; the sink grows as
    // vectors really arrive.
    const size_t wanted = limit != 0 ? std::min<size_t>(limit, count) : count;
    std::vector<unsigned char> image(static_cast<size_t>(out->dimension));
    for (size_t i = 0; i < wanted; ++i) {
        const size_t got = source.read(image.data(), image.size());
        if (!source.error().empty()) return source.error();
        if (got < image.size()) {
            return printfString("%s: truncated at byte offset %llu%s: vector %zu of %u ends after %zu of its "
                          "%zu bytes.",
                          path.c_str(), ull(source.offset()), source.offsetNote(), i, count, got,
                          image.size());
        }
        std::string error = sink.makeRoom(image.size(), i);
        if (!error.empty()) return error;
        for (const unsigned char pixel : image) sink.push(static_cast<float>(pixel));
        progress.tick();
    }
    // Data after the last vector is looked for when the whole file was wanted. With a limit below
    // the count, more data is expected there. The offset is taken before the extra byte is read,
    // so the message points at that byte.
    if (wanted == count) {
        const uint64_t end = source.offset();
        unsigned char extra = 0;
        if (source.read(&extra, 1) == 1) {
            return printfString("%s: malformed at byte offset %llu%s: data past the %u vectors the IDX header "
                          "announces.",
                          path.c_str(), ull(end), source.offsetNote(), count);
        }
        if (!source.error().empty()) return source.error();
    }
    return {};
}

// The count is tested first: a shorter file has fewer valid bytes than the comparison reads.
bool hasHdf5Signature(const unsigned char* bytes, size_t count) {
    static const unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    return count >= 8 && std::memcmp(bytes, kSignature, 8) == 0;
}

// The name without a trailing ".gz".
std::string plainName(const std::string& path) {
    return endsWith(path, ".gz") ? path.substr(0, path.size() - 3) : path;
}

bool namedAsTexmex(const std::string& path) {
    const std::string name = plainName(path);
    return endsWith(name, ".fvecs") || endsWith(name, ".ivecs") || endsWith(name, ".bvecs");
}

// Whether the first bytes read as the dimension field of a TEXMEX record:
// a little-endian count from 1 to kMaxDimension, which has a zero byte,
// as no text has.
bool looksLikeTexmex(const unsigned char* bytes, size_t count) {
    if (count < 4) return false;
    // Computed unsigned, so a field that would be negative as int32_t becomes a large value and
    // fails the range test. The text "1.0 " reads as 0x20302e31, far above 2^20, while 80 00 00 00
    // gives 128 and passes.
    const uint32_t d = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                       (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return d >= 1 && d <= static_cast<uint32_t>(kMaxDimension);
}

#ifdef VORN_EVAL_WITH_HDF5
// HDF5 identifiers closed when the record goes.
struct Hdf5File {
    hid_t file = -1;
    hid_t dataset = -1;
    hid_t space = -1;
    // An identifier below 0 was never opened, so an early return from a half-finished open
    // releases just what exists. The file goes last, after the objects inside it.
    ~Hdf5File() {
        if (space >= 0) H5Sclose(space);
        if (dataset >= 0) H5Dclose(dataset);
        if (file >= 0) H5Fclose(file);
    }
};

// Keeps HDF5 from printing its error stack while it lives; the readers
// turn a failure into their own message.
class QuietHdf5 {
public:
    // Saves the handler in force before switching it off, and the destructor puts it back, so
    // nested use restores the right one. It has to be created before the first HDF5 call that may
    // fail.
    QuietHdf5() { H5Eget_auto2(H5E_DEFAULT, &function_, &data_); H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }
    ~QuietHdf5() { H5Eset_auto2(H5E_DEFAULT, function_, data_); }
    QuietHdf5(const QuietHdf5&) = delete;
    QuietHdf5& operator=(const QuietHdf5&) = delete;

private:
    H5E_auto2_t function_ = nullptr;
    void* data_ = nullptr;
};
#endif

}  // namespace

// Everything one input knows. open() fills it, and read() and readRows() work from it; the stream
// position lives in source, while the row readers address the file by offset and leave that
// position alone.
struct VectorInput::State {
    std::string path;
    LoadOptions options;
    ByteSource source;
    VectorFormat format = VectorFormat::kText;
    // Still 0 after a TEXMEX header read from an empty file; for text it is the value of the
    // options.
    int32_t dimension = 0;
    uint64_t declared = 0;     // vectors announced, after the limit
    uint32_t idx_count = 0;    // vectors the IDX header announces
    uint64_t data_start = 0;   // where the first record begins: after the IDX header, 0 for TEXMEX
    bool opened = false;
#ifdef VORN_EVAL_WITH_HDF5
    // Declared after source and therefore destroyed before it, so HDF5 closes its file while the
    // descriptor it was opened through is still open.
    Hdf5File hdf5;
#endif

    std::string openHdf5();      // the checks every build makes, then openHdf5File()
    std::string openHdf5File();  // the dataset's shape and type
    std::string readHdf5(Sink<float>& sink, Dataset* out);
    std::string readHdf5Rows(uint64_t first, uint64_t count, float* out);
    std::string readRecords(uint64_t first, uint64_t count, float* out);
    std::string checkEnd();
    // Up to n bytes at offset: fewer only at the end of the file.
    std::string readAt(uint64_t offset, size_t n, unsigned char* out, size_t* got);
};

std::string VectorInput::State::openHdf5() {
    // These checks come before the build is asked for HDF5 support, so both kinds of build give
    // the same advice for a gzipped file or a pipe.
    if (source.gzipped()) {
        return printfString("%s: a gzipped HDF5 file can't be read: HDF5 is read by random access, so unpack it "
                            "first.",
                            path.c_str());
    }
    if (!source.regular()) {
        return printfString("%s: an HDF5 file is read by random access, so it must be a regular file, not a pipe "
                            "or a device: save the stream to a file first.",
                            path.c_str());
    }
    return openHdf5File();
}

#ifdef VORN_EVAL_WITH_HDF5
std::string VectorInput::State::openHdf5File() {
    const char* name = options.dataset.c_str();
    QuietHdf5 quiet;
    // Through the descriptor already open, so that HDF5 reads the very file
    // whose first bytes were looked at.
    const std::string own = "/proc/self/fd/" + std::to_string(source.descriptor());
    hdf5.file = H5Fopen(own.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (hdf5.file < 0) return printfString("%s: not a readable HDF5 file.", path.c_str());
    // H5Lexists gives 0 for a missing link and a negative value on failure; both end here.
    if (H5Lexists(hdf5.file, name, H5P_DEFAULT) <= 0) {
        return printfString("%s: holds no dataset '%s' (an ann-benchmarks file has train, test, neighbors and "
                            "distances).",
                            path.c_str(), name);
    }
    hdf5.dataset = H5Dopen2(hdf5.file, name, H5P_DEFAULT);
    if (hdf5.dataset < 0) return printfString("%s: '%s' is not a dataset that can be opened.", path.c_str(), name);
    hdf5.space = H5Dget_space(hdf5.dataset);
    // Without a usable dataspace the rank is -1 and ends in the same message as a wrong number of
    // dimensions.
    const int rank = hdf5.space >= 0 ? H5Sget_simple_extent_ndims(hdf5.space) : -1;
    if (rank != 2) {
        return printfString("%s: dataset '%s' has %d dimensions, not 2 (one row per vector).", path.c_str(), name,
                            rank);
    }
    hsize_t shape[2] = {0, 0};
    if (H5Sget_simple_extent_dims(hdf5.space, shape, nullptr) != 2) {
        return printfString("%s: the shape of dataset '%s' can't be read.", path.c_str(), name);
    }
    // The class is enough, as H5Dread converts the stored integers or floats of other widths to
    // native floats. The type is closed right away because Hdf5File does not keep it.
    const hid_t type = H5Dget_type(hdf5.dataset);
    const H5T_class_t type_class = type >= 0 ? H5Tget_class(type) : H5T_NO_CLASS;
    if (type >= 0) H5Tclose(type);
    if (type_class != H5T_FLOAT && type_class != H5T_INTEGER) {
        return printfString("%s: dataset '%s' does not hold numbers.", path.c_str(), name);
    }
    // Checked before the cast below, which would cut a row length that does not fit int32_t.
    if (shape[1] < 1 || shape[1] > static_cast<hsize_t>(kMaxDimension)) {
        return printfString("%s: dataset '%s' has rows of %llu numbers (1 to %d expected).", path.c_str(), name,
                            ull(shape[1]), kMaxDimension);
    }
    dimension = static_cast<int32_t>(shape[1]);
    declared = options.limit != 0 ? std::min<uint64_t>(options.limit, shape[0]) : shape[0];
    return {};
}

std::string VectorInput::State::readHdf5(Sink<float>& sink, Dataset* out) {
    QuietHdf5 quiet;
    out->dimension = dimension;
    if (declared == 0) return {};
    const uint64_t floats = declared * static_cast<uint64_t>(dimension);
    // Dividing the limit instead of multiplying floats keeps the test itself from overflowing.
    if (floats > SIZE_MAX / sizeof(float)) {
        return printfString("%s: dataset '%s' does not fit the address space.", path.c_str(), options.dataset.c_str());
    }
    std::string error = sink.makeRoom(static_cast<size_t>(floats), 0);
    if (!error.empty()) return error;
    // H5Dread writes into existing elements, so the vector has to have its full size first. The
    // charge was made just before, in one piece for all rows.
    out->values.resize(static_cast<size_t>(floats));
    const hsize_t start[2] = {0, 0};
    const hsize_t count[2] = {declared, static_cast<hsize_t>(dimension)};
    // The memory space describes the target as declared x dimension, and the hyperslab selects the
    // same shape from the top of the file's dataset; HDF5 requires both selections to hold equally
    // many elements. With a limit of 1000 on a table of 60000 rows, the first 1000 are read.
    const hid_t memory = H5Screate_simple(2, count, nullptr);
    bool ok = memory >= 0 && H5Sselect_hyperslab(hdf5.space, H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0;
    ok = ok && H5Dread(hdf5.dataset, H5T_NATIVE_FLOAT, memory, hdf5.space, H5P_DEFAULT, out->values.data()) >= 0;
    if (memory >= 0) H5Sclose(memory);
    if (!ok) {
        return printfString("%s: dataset '%s' can't be read: the HDF5 data is damaged or cut short.", path.c_str(),
                            options.dataset.c_str());
    }
    return {};
}
std::string VectorInput::State::readHdf5Rows(uint64_t first, uint64_t count, float* out) {
    QuietHdf5 quiet;
    // out must have room for count x dimension floats, and the range must lie within the dataset;
    // readRows() sees to both. H5S_SELECT_SET replaces the selection an earlier call left in
    // hdf5.space, so calls may come in any order.
    const hsize_t start[2] = {first, 0};
    const hsize_t shape[2] = {count, static_cast<hsize_t>(dimension)};
    const hid_t memory = H5Screate_simple(2, shape, nullptr);
    bool ok = memory >= 0 && H5Sselect_hyperslab(hdf5.space, H5S_SELECT_SET, start, nullptr, shape, nullptr) >= 0;
    ok = ok && H5Dread(hdf5.dataset, H5T_NATIVE_FLOAT, memory, hdf5.space, H5P_DEFAULT, out) >= 0;
    if (memory >= 0) H5Sclose(memory);
    if (!ok) {
        return printfString("%s: dataset '%s' can't be read: the HDF5 data is damaged or cut short.", path.c_str(),
                            options.dataset.c_str());
    }
    return {};
}
#else
// Without HDF5 these functions exist just to keep the callers free of #ifdef; each gives the same
// message.
std::string VectorInput::State::readHdf5Rows(uint64_t, uint64_t, float*) { return openHdf5File(); }
std::string VectorInput::State::openHdf5File() {
    return printfString("%s: can't be read: this vorn_eval was built without HDF5 (Debian: libhdf5-dev).",
                        path.c_str());
}
std::string VectorInput::State::readHdf5(Sink<float>&, Dataset*) { return openHdf5File(); }
#endif

// Constructor and destructor are defined here because the unique_ptr needs the complete State to
// delete it.
VectorInput::VectorInput() : state_(std::make_unique<State>()) {}
VectorInput::~VectorInput() = default;

VectorFormat VectorInput::format() const { return state_->format; }
int32_t VectorInput::dimension() const { return state_->dimension; }
uint64_t VectorInput::declaredCount() const { return state_->declared; }
uint64_t VectorInput::declaredBytes() const {
    // The size in memory, not on disk, as elements become floats: 1000 .bvecs vectors of dimension
    // 128 hold 128000 bytes of values but count as 512000. It is 0 where no count is known up
    // front, such as text, pipes and gzipped TEXMEX files.
    return state_->declared * static_cast<uint64_t>(std::max(state_->dimension, 0)) * sizeof(float);
}

std::string VectorInput::open(const std::string& path, const LoadOptions& options) {
    State& s = *state_;
    // Set before the open is tried, so an object serves one attempt even if that fails. ByteSource
    // keeps its descriptor and its error and can't start over.
    if (s.opened) return printfString("%s: opened twice.", path.c_str());
    s.opened = true;
    s.path = path;
    s.options = options;
    std::string error = s.source.open(path);
    if (!error.empty()) return error;
    const unsigned char* first = nullptr;
    // Looks without consuming, so the header readers below still start at byte 0 of the data.
    const size_t got = s.source.peek(8, &first);
    if (!s.source.error().empty()) return s.source.error();
    // The stored bytes are asked first, so an HDF5 file is recognised under another name too. In a
    // gzipped one they show gzip instead; guessFormat() then sees the unpacked bytes, and
    // openHdf5() refuses the file with advice.
    s.format = hasHdf5Signature(s.source.signature(), s.source.signatureSize()) ? VectorFormat::kHdf5
                                                                                : guessFormat(path, first, got);
    // Text is what remains when nothing else matched, so binary data could end up there. The name
    // decides for TEXMEX because the first field, the dimension, looks the same in all three
    // layouts.
    if (s.format == VectorFormat::kText && !namedAsTexmex(path) && looksLikeTexmex(first, got)) {
        return printfString("%s: holds binary data that is neither IDX nor HDF5, and only a name ending in "
                            ".fvecs, .ivecs or .bvecs tells which TEXMEX layout it has (for a pipe, use a FIFO of "
                            "such a name).",
                            path.c_str());
    }
    switch (s.format) {
        case VectorFormat::kText:
            // declared stays 0, since the number of lines is not known before they are read.
            s.dimension = options.dimension;
            return {};
        case VectorFormat::kHdf5: return s.openHdf5();
        case VectorFormat::kIdx: {
            error = readIdxHeader(s.source, path, &s.idx_count, &s.dimension);
            if (!error.empty()) return error;
            // The header has 4 bytes plus 4 per dimension, so 60000 x 28 x 28 images begin at
            // offset 16.
            s.data_start = s.source.offset();
            s.declared = options.limit != 0 ? std::min<uint64_t>(options.limit, s.idx_count) : s.idx_count;
            return {};
        }
        case VectorFormat::kFvecs:
        case VectorFormat::kIvecs:
        case VectorFormat::kBvecs: {
            error = readTexmexHeader(s.source, path, &s.dimension);
            if (!error.empty()) return error;
            // The count follows from the file size, which is known for a plain regular file. The
            // division drops a cut last record: 1000 bytes of .fvecs with dimension 128 have
            // records of 516 bytes and so declare 1 vector. A dimension of 0 means an empty file
            // and declares none.
            if (!s.source.gzipped() && s.source.regular() && s.dimension > 0) {
                const uint64_t element = s.format == VectorFormat::kBvecs ? 1 : 4;
                const uint64_t record = 4 + element * static_cast<uint64_t>(s.dimension);
                const uint64_t records = s.source.fileSize() / record;
                s.declared = options.limit != 0 ? std::min<uint64_t>(options.limit, records) : records;
            }
            return {};
        }
    }
    return {};
}

std::string VectorInput::read(MemoryBudget* budget, Dataset* out) {
    State& s = *state_;
    *out = Dataset{};
    MemoryBudget unlimited;
    // With no budget given, the local one takes its place, so the readers need no null test. It is
    // declared before the sink, which points to it.
    Sink<float> sink(s.path, &out->values, budget != nullptr ? budget : &unlimited);
    LoadProgress progress(s.options.label.empty() ? "loading " + s.path : s.options.label, s.source);
    std::string error;
    size_t count = 0;
    try {
        // A size the file announces and the budget allows is taken at once.
        if (s.format != VectorFormat::kHdf5 && s.declared > 0 && !s.source.gzipped() && s.source.regular()) {
            const uint64_t floats = s.declared * static_cast<uint64_t>(s.dimension);
            // No format stores an element in less than a byte, so a header
            // announcing more than the file holds is not believed here.
            if (floats <= s.source.fileSize() &&
                floats * sizeof(float) <= (budget != nullptr ? budget->left() : UINT64_MAX) &&
                floats <= out->values.max_size()) {
                out->values.reserve(static_cast<size_t>(floats));
            }
        }
        switch (s.format) {
            // readText() sets out->dimension itself after checking the option; the binary formats
            // take the one from their header.
            case VectorFormat::kText: error = readText(s.source, s.path, s.options, progress, sink, out); break;
            case VectorFormat::kHdf5: error = s.readHdf5(sink, out); break;
            case VectorFormat::kIdx:
                out->dimension = s.dimension;
                error = readIdx(s.source, s.path, s.options.limit, progress, s.idx_count, sink, out);
                break;
            case VectorFormat::kFvecs:
                out->dimension = s.dimension;
                error = readTexmex<float, float>(s.source, s.path, s.options.limit, &progress, s.dimension, sink,
                                                 &count);
                break;
            case VectorFormat::kIvecs:
                out->dimension = s.dimension;
                error = readTexmex<int32_t, float>(s.source, s.path, s.options.limit, &progress, s.dimension, sink,
                                                   &count);
                break;
            case VectorFormat::kBvecs:
                out->dimension = s.dimension;
                error = readTexmex<uint8_t, float>(s.source, s.path, s.options.limit, &progress, s.dimension, sink,
                                                   &count);
                break;
        }
    } catch (const std::bad_alloc&) {
        // The vectors stored before the allocation failed are still in out here, which is why the
        // count is taken before out is reset below.
        error = printfString("%s: out of memory after %zu vectors.", s.path.c_str(), out->count());
    } catch (const std::length_error&) {
        error = printfString("%s: out of memory after %zu vectors.", s.path.c_str(), out->count());
    }
    // The one place where an empty file, a text of blank lines or a header announcing 0 vectors
    // becomes an error for read().
    if (error.empty() && out->count() == 0) error = printfString("%s: holds no vectors.", s.path.c_str());
    if (!error.empty()) {
        // The values are thrown away, so their charge has to go back as well, or the next load
        // would find the budget smaller than it is.
        sink.refund();
        *out = Dataset{};
    }
    return error;
}

bool VectorInput::readsRows() const {
    const State& s = *state_;
    // Rows can be addressed when their number is known and the bytes can be reached by offset.
    // Text has lines of varying length, and gzipped data would have to be unpacked from the start.
    if (s.declared == 0) return false;
    if (s.format == VectorFormat::kHdf5) return true;
    return s.format != VectorFormat::kText && !s.source.gzipped() && s.source.regular();
}

// pread64 takes its own offset and leaves the descriptor's position alone, so the stream reading
// of ByteSource is not disturbed. A read may return less than asked, so it goes on at offset +
// *got until n bytes are there or the file ends.
std::string VectorInput::State::readAt(uint64_t offset, size_t n, unsigned char* out, size_t* got) {
    *got = 0;
    while (*got < n) {
        const ssize_t step = ::pread64(source.descriptor(), out + *got, n - *got, static_cast<off64_t>(offset + *got));
        if (step < 0 && errno == EINTR) continue;
        if (step < 0) {
            return printfString("%s: read error after byte offset %llu: %s.", path.c_str(), ull(offset + *got),
                                std::strerror(errno));
        }
        if (step == 0) break;
        *got += static_cast<size_t>(step);
    }
    return {};
}

// The records of TEXMEX and IDX rows have one size, so row i starts at
// data_start + i x record; each is checked as the stream readers check it.
std::string VectorInput::State::readRecords(uint64_t first, uint64_t count, float* out) {
    const bool idx = format == VectorFormat::kIdx;
    const size_t element = format == VectorFormat::kBvecs || idx ? 1 : 4;
    const auto dim = static_cast<size_t>(dimension);
    const size_t head = idx ? 0 : 4;
    const size_t record = head + element * dim;
    // Reads about 1 MiB at a time, and at least one record if a record is larger than that. With
    // records of 516 bytes this makes 2032 rows per step.
    const uint64_t rows_per_step = std::max<uint64_t>(1, (size_t{1} << 20) / record);
    // Sized for the smaller of a step and the whole request, so asking for a few rows does not
    // allocate a full step.
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min(rows_per_step, count)) * record);
    for (uint64_t done = 0; done < count;) {
        const auto step = static_cast<size_t>(std::min(rows_per_step, count - done));
        const uint64_t start = data_start + (first + done) * record;
        size_t got = 0;
        std::string error = readAt(start, step * record, buffer.data(), &got);
        if (!error.empty()) return error;
        const size_t whole = got / record;
        // The bound includes i == whole to reach a record that is cut short. If 3 rows were wanted
        // and 2 records plus 100 bytes came, whole is 2 and the third round sees have at 100. When
        // nothing is missing, i < step ends the loop first.
        for (size_t i = 0; i <= whole && i < step; ++i) {
            const unsigned char* at = buffer.data() + i * record;
            const uint64_t row = first + done + i;
            const uint64_t row_start = start + i * record;
            const size_t have = i < whole ? record : got - whole * record;
            // The dimension is checked before the length, so a cut record with a wrong field is
            // reported as malformed, just as when the file is read front to back.
            if (!idx && have >= 4) {
                int32_t d = 0;
                std::memcpy(&d, at, 4);
                if (d != dimension) {
                    return printfString("%s: malformed at byte offset %llu: vector %llu has dimension %d, the first "
                                        "had %d.",
                                        path.c_str(), ull(row_start), ull(row), d, dimension);
                }
            }
            if (i == whole) {
                if (idx) {
                    return printfString("%s: truncated at byte offset %llu: vector %llu of %u ends after %zu of its "
                                        "%zu bytes.",
                                        path.c_str(), ull(row_start + have), ull(row), idx_count, have, record);
                }
                if (have < 4) {
                    return printfString("%s: truncated at byte offset %llu: vector %llu stops inside its dimension "
                                        "field.",
                                        path.c_str(), ull(row_start + have), ull(row));
                }
                // The dimension field is left out of both numbers, so they count value bytes like
                // the message of readTexmex().
                return printfString("%s: truncated at byte offset %llu: vector %llu ends after %zu of its %zu bytes.",
                                    path.c_str(), ull(row_start + have), ull(row), have - 4, record - 4);
            }
            // Rows are placed relative to the request: row first goes to the start of out,
            // whatever its number in the file.
            float* to = out + (done + i) * dim;
            const unsigned char* values = at + head;
            if (format == VectorFormat::kFvecs) {
                std::memcpy(to, values, dim * sizeof(float));
            } else if (format == VectorFormat::kIvecs) {
                for (size_t e = 0; e < dim; ++e) {
                    int32_t value = 0;
                    // The values follow a 4-byte field in a byte buffer, so they are copied out
                    // one by one instead of being read through an int32_t pointer.
                    std::memcpy(&value, values + e * 4, 4);
                    to[e] = static_cast<float>(value);
                }
            } else {
                for (size_t e = 0; e < dim; ++e) to[e] = static_cast<float>(values[e]);
            }
        }
        done += step;
    }
    return {};
}

// After the last row: nothing for IDX, at most a cut record for TEXMEX
// (the declared count leaves out a last record that is not whole).
std::string VectorInput::State::checkEnd() {
    const bool idx = format == VectorFormat::kIdx;
    const size_t record = (idx ? 0 : 4) + (format == VectorFormat::kBvecs || idx ? 1 : 4) * static_cast<size_t>(dimension);
    // Called when no limit is set, so declared counts all whole records and end is the first byte
    // after them.
    const uint64_t end = data_start + declared * record;
    unsigned char tail[4] = {};
    size_t got = 0;
    // One byte is enough to show that an IDX file goes on; for TEXMEX the 4 bytes of a dimension
    // field tell which message fits.
    std::string error = readAt(end, idx ? 1 : 4, tail, &got);
    if (!error.empty() || got == 0) return error;
    if (idx) {
        return printfString("%s: malformed at byte offset %llu: data past the %u vectors the IDX header announces.",
                            path.c_str(), ull(end), idx_count);
    }
    if (got < 4) {
        return printfString("%s: truncated at byte offset %llu: vector %llu stops inside its dimension field.",
                            path.c_str(), ull(end + got), ull(declared));
    }
    int32_t d = 0;
    std::memcpy(&d, tail, 4);
    if (d != dimension) {
        return printfString("%s: malformed at byte offset %llu: vector %llu has dimension %d, the first had %d.",
                            path.c_str(), ull(end), ull(declared), d, dimension);
    }
    // declared was rounded down from the file size, so less than one record is left. For 1000
    // bytes and records of 516, end is 516 and left is 484: the vector ends after 480 of its 512
    // bytes.
    const uint64_t left = source.fileSize() - end;
    return printfString("%s: truncated at byte offset %llu: vector %llu ends after %llu of its %zu bytes.",
                        path.c_str(), ull(end + left), ull(declared), ull(left - 4), record - 4);
}

std::string VectorInput::readRows(uint64_t first, uint64_t count, MemoryBudget* budget, Dataset* out) {
    State& s = *state_;
    *out = Dataset{};
    if (!readsRows()) {
        return printfString("%s: a %s%s file can't be read by rows; it is read as a whole.", s.path.c_str(),
                            s.source.gzipped() ? "gzipped " : "", formatName(s.format));
    }
    // Written as a subtraction because first + count could wrap around for huge arguments. The
    // first test makes sure that declared - first does not go below 0.
    if (first > s.declared || count > s.declared - first) {
        return printfString("%s: vectors %llu to %llu are past the %llu it holds.", s.path.c_str(), ull(first),
                            ull(first + count - 1), ull(s.declared));
    }
    const uint64_t floats = count * static_cast<uint64_t>(s.dimension);
    if (floats > SIZE_MAX / sizeof(float)) {
        return printfString("%s: vectors %llu to %llu do not fit the address space.", s.path.c_str(), ull(first),
                            ull(first + count - 1));
    }
    MemoryBudget unlimited;
    Sink<float> sink(s.path, &out->values, budget != nullptr ? budget : &unlimited);
    std::string error;
    try {
        // The whole range is charged before the resize, so rows that would pass the budget are
        // never allocated. The second argument makes a budget message name the row the request
        // starts at.
        error = sink.makeRoom(static_cast<size_t>(floats), static_cast<size_t>(first));
        if (error.empty()) {
            out->dimension = s.dimension;
            out->values.resize(static_cast<size_t>(floats));
            error = s.format == VectorFormat::kHdf5 ? s.readHdf5Rows(first, count, out->values.data())
                                                    : s.readRecords(first, count, out->values.data());
        }
        // The bytes after the last row are checked when the request reaches it, so a caller that
        // walks through the file learns of a cut or overlong end with its final rows. Under a
        // limit more data is normal there, and HDF5 keeps track of its own extent.
        const bool last = first + count == s.declared && s.options.limit == 0;
        if (error.empty() && last && s.format != VectorFormat::kHdf5) error = s.checkEnd();
    } catch (const std::bad_alloc&) {
        error = printfString("%s: out of memory for vectors %llu to %llu.", s.path.c_str(), ull(first),
                             ull(first + count - 1));
    }
    // After an error the caller holds neither rows nor a charge, even if the rows themselves were
    // read and just checkEnd() failed.
    if (!error.empty()) {
        sink.refund();
        *out = Dataset{};
    }
    return error;
}

// Compares the sum of the inputs with the budget, so two files that would each fit alone are
// refused together before either is read. paths must run parallel to inputs.
std::string checkDeclaredSizes(const std::vector<const VectorInput*>& inputs, const std::vector<std::string>& paths,
                               const MemoryBudget& budget) {
    uint64_t total = 0;
    std::string parts;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const uint64_t bytes = inputs[i]->declaredBytes();
        // An input of unknown size adds nothing here; its reader still meets the budget as its
        // vectors arrive.
        if (bytes == 0) continue;
        total += bytes;
        if (!parts.empty()) parts += " and ";
        parts += printfString("%s announces %llu vectors of %d (%s)", paths[i].c_str(),
                              ull(inputs[i]->declaredCount()), inputs[i]->dimension(), describeBytes(bytes).c_str());
    }
    if (budget.fits(total)) return {};
    return parts + printfString(", more than the memory budget of %s (--max-memory).",
                                describeBytes(budget.left()).c_str());
}

const char* formatName(VectorFormat format) {
    switch (format) {
        case VectorFormat::kText: return "text";
        case VectorFormat::kFvecs: return "fvecs";
        case VectorFormat::kIvecs: return "ivecs";
        case VectorFormat::kBvecs: return "bvecs";
        case VectorFormat::kIdx: return "idx";
        case VectorFormat::kHdf5: return "hdf5";
    }
    // Reached for a value outside the enumerators, which a cast can produce.
    return "unknown";
}

// The name goes before the content because .fvecs, .ivecs and .bvecs files can't be told apart by
// their first field. A trailing .gz is taken off first, so base.fvecs.gz counts as .fvecs. The
// bytes passed in are the unpacked ones.
VectorFormat guessFormat(const std::string& path, const unsigned char* first_bytes, size_t first_count) {
    const std::string name = plainName(path);
    if (endsWith(name, ".fvecs")) return VectorFormat::kFvecs;
    if (endsWith(name, ".ivecs")) return VectorFormat::kIvecs;
    if (endsWith(name, ".bvecs")) return VectorFormat::kBvecs;
    if (endsWith(name, ".hdf5") || endsWith(name, ".h5") || hasHdf5Signature(first_bytes, first_count)) {
        return VectorFormat::kHdf5;
    }
    // Text never starts with a zero byte; every IDX file does, twice.
    if (first_count >= 2 && first_bytes[0] == 0 && first_bytes[1] == 0) return VectorFormat::kIdx;
    return VectorFormat::kText;
}

std::string loadVectors(const std::string& path, const LoadOptions& options, Dataset* out,
                        VectorFormat* format_read, MemoryBudget* budget) {
    *out = Dataset{};
    VectorInput input;
    std::string error = input.open(path, options);
    // Written on failure too, so the caller can name the format in its message. If the file could
    // not be opened at all, this is the initial kText.
    if (format_read != nullptr) *format_read = input.format();
    if (error.empty()) error = input.read(budget, out);
    return error;
}

// Reads .ivecs records without going through float, whatever the file is called. An empty file
// succeeds with dimension 0 and count 0, unlike loadVectors(), which reports that there are no
// vectors.
std::string loadIntVectors(const std::string& path, std::vector<int32_t>* values, int32_t* dimension,
                           size_t* count) {
    values->clear();
    *count = 0;
    ByteSource source;
    std::string error = source.open(path);
    if (error.empty()) error = readTexmexHeader(source, path, dimension);
    MemoryBudget unlimited;
    Sink<int32_t> sink(path, values, &unlimited);
    if (error.empty()) {
        try {
            // A limit of 0 reads all records, and the null pointer leaves out the progress bar.
            error = readTexmex<int32_t, int32_t>(source, path, 0, nullptr, *dimension, sink, count);
        } catch (const std::bad_alloc&) {
            error = printfString("%s: out of memory after %zu records.", path.c_str(), *count);
        }
    }
    // Records read before the failure are dropped, so the three outputs agree with each other.
    if (!error.empty()) {
        values->clear();
        *dimension = 0;
        *count = 0;
    }
    return error;
}

std::string ivecsBytes(const std::vector<int32_t>& values, int32_t dimension) {
    std::string out;
    if (dimension < 1) return out;
    const auto d = static_cast<size_t>(dimension);
    // Each record takes its dimension field and d values of 4 bytes: 6 values of dimension 3 make
    // 2 records of 16 bytes, 32 in all.
    out.reserve(values.size() / d * (d + 1) * 4);
    // Values that do not fill a last record are left out here; writeIvecs() refuses such input
    // beforehand. The integers are copied as they lie in memory, which is the file's byte order on
    // a little-endian host.
    for (size_t start = 0; start + d <= values.size(); start += d) {
        out.append(reinterpret_cast<const char*>(&dimension), sizeof dimension);
        out.append(reinterpret_cast<const char*>(values.data() + start), d * sizeof(int32_t));
    }
    return out;
}

std::string writeIvecs(const std::string& path, const std::vector<int32_t>& values, int32_t dimension) {
    // The test for dimension < 1 has to come first, as it keeps the modulo from dividing by zero.
    if (dimension < 1 || values.size() % static_cast<size_t>(dimension) != 0) {
        return printfString("%s: %zu values do not make records of %d.", path.c_str(), values.size(), dimension);
    }
    return writeFileAtomically(path, ivecsBytes(values, dimension));
}

#ifdef VORN_EVAL_WITH_HDF5
namespace {

// The string attribute `name` of an open HDF5 file, fixed-length or
// variable-length; empty when it is absent or not a string.
std::string stringAttribute(hid_t file, const char* name) {
    if (H5Aexists(file, name) <= 0) return {};
    const hid_t attribute = H5Aopen(file, name, H5P_DEFAULT);
    if (attribute < 0) return {};
    std::string value;
    const hid_t type = H5Aget_type(attribute);
    if (type >= 0 && H5Tget_class(type) == H5T_STRING) {
        // For a variable-length string HDF5 allocates the text and hands back a pointer, which has
        // to be released with H5free_memory after the copy.
        if (H5Tis_variable_str(type) > 0) {
            const hid_t memory = H5Tget_native_type(type, H5T_DIR_ASCEND);
            char* text = nullptr;
            if (memory >= 0 && H5Aread(attribute, memory, &text) >= 0 && text != nullptr) {
                value = text;
                H5free_memory(text);
            }
            if (memory >= 0) H5Tclose(memory);
        } else {
            // A fixed-length string has H5Tget_size bytes and may be padded with nulls or fill
            // them without a terminator. Cutting at the first null handles both: when there is
            // none, find() gives npos and the whole buffer is kept.
            std::string buffer(H5Tget_size(type), '\0');
            if (!buffer.empty() && H5Aread(attribute, type, buffer.data()) >= 0) {
                value = buffer.substr(0, buffer.find('\0'));
            }
        }
    }
    if (type >= 0) H5Tclose(type);
    H5Aclose(attribute);
    return value;
}

}  // namespace

std::string readHdf5Neighbours(const std::string& path, size_t queries, int32_t k, size_t base_count,
                               std::vector<int32_t>* out, std::string* distance) {
    out->clear();
    distance->clear();
    // Opens the file by its path, apart from a VectorInput on the same file. The early returns
    // below rely on Hdf5File to close what was opened up to that point.
    QuietHdf5 quiet;
    Hdf5File hdf5;
    hdf5.file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (hdf5.file < 0) return printfString("%s: not a readable HDF5 file.", path.c_str());
    *distance = stringAttribute(hdf5.file, "distance");
    if (H5Lexists(hdf5.file, "neighbors", H5P_DEFAULT) <= 0) {
        return printfString("%s holds no dataset 'neighbors'.", path.c_str());
    }
    hdf5.dataset = H5Dopen2(hdf5.file, "neighbors", H5P_DEFAULT);
    hdf5.space = hdf5.dataset >= 0 ? H5Dget_space(hdf5.dataset) : -1;
    hsize_t shape[2] = {0, 0};
    if (hdf5.space < 0 || H5Sget_simple_extent_ndims(hdf5.space) != 2 ||
        H5Sget_simple_extent_dims(hdf5.space, shape, nullptr) != 2) {
        return printfString("%s: dataset 'neighbors' is not a table of one row per query.", path.c_str());
    }
    // The table may be larger than asked: with 10000 rows of 100 neighbours, 10 for 500 queries
    // reads the corner of 500 x 10. Only a smaller table is refused. distance has been set by now
    // and stays set when this or a later check fails.
    if (shape[0] < queries || shape[1] < static_cast<hsize_t>(k)) {
        return printfString("%s lists %llu neighbours for each of %llu queries, not %d for %zu.", path.c_str(),
                            ull(shape[1]), ull(shape[0]), k, queries);
    }
    // With no queries there is nothing to select, and the empty lists are a valid result.
    if (queries == 0) return {};
    out->resize(queries * static_cast<size_t>(k));
    const hsize_t start[2] = {0, 0};
    const hsize_t count[2] = {queries, static_cast<hsize_t>(k)};
    const hid_t memory = H5Screate_simple(2, count, nullptr);
    bool ok = memory >= 0 && H5Sselect_hyperslab(hdf5.space, H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0;
    ok = ok && H5Dread(hdf5.dataset, H5T_NATIVE_INT32, memory, hdf5.space, H5P_DEFAULT, out->data()) >= 0;
    if (memory >= 0) H5Sclose(memory);
    if (!ok) {
        out->clear();
        return printfString("%s: dataset 'neighbors' can't be read: the HDF5 data is damaged or cut short.",
                            path.c_str());
    }
    // The ids are meant to index the base vectors, so one outside 0 to base_count - 1 fails the
    // call and empties out. This also happens when fewer base vectors were loaded than the table
    // was made for. With k at 10, entry 23 is reported as neighbour 3 of query 2.
    for (size_t i = 0; i < out->size(); ++i) {
        const int32_t id = (*out)[i];
        if (id < 0 || static_cast<size_t>(id) >= base_count) {
            out->clear();
            return printfString("%s: neighbour %d of query %zu is %d, not a base vector (0 to %zu).", path.c_str(),
                                static_cast<int>(i % static_cast<size_t>(k)), i / static_cast<size_t>(k), id,
                                base_count - 1);
        }
    }
    return {};
}
#else
std::string readHdf5Neighbours(const std::string& path, size_t, int32_t, size_t, std::vector<int32_t>* out,
                               std::string* distance) {
    out->clear();
    distance->clear();
    return printfString("%s: can't be read: this vorn_eval was built without HDF5 (Debian: libhdf5-dev).",
                        path.c_str());
}
#endif
