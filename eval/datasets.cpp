// datasets.cpp: the vector file readers and the .ivecs writer.
#include "datasets.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "progress.h"

// Loads vector files of several formats into one flat array and writes integer records back in the
// .ivecs layout. loadVectors opens a file once to pick the format from its name and first two
// bytes, then opens it again and hands it to readText, readIdx or readTexmex. These pull their
// bytes from a ByteSource, which hides whether the file is gzipped and keeps the uncompressed
// offset that error messages quote. Errors travel as strings, an empty one meaning success. A
// short read can be the end of the data or a failure, so the readers look at error() before they
// judge the length.
static_assert(std::endian::native == std::endian::little,
              "the TEXMEX readers copy little-endian values as they are");

namespace {

// The largest dimension a TEXMEX record may announce; a larger one means the
// file is not of that format (or is damaged), not that it has such vectors.
constexpr int32_t kMaxDimension = 1 << 20;
// Characters of a text number, more than any float needs.
constexpr size_t kMaxToken = 255;

// Formats in two passes: the first snprintf only measures, the second writes. A negative length,
// snprintf's sign of failure, becomes an empty string. The arguments go through C varargs, so a
// std::string has to be passed as c_str().
std::string printfString(const char* pattern, auto... args) {
    const int length = std::snprintf(nullptr, 0, pattern, args...);
    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    // The extra byte is the terminator, which lands on the string's own closing null; for "%d"
    // with 42 the size is 2 and snprintf may write 3 bytes.
    std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
    // The length test has to come first: with a shorter text the subtraction would wrap around and
    // compare would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The bytes of a file, decompressed when it starts with the gzip magic,
// read through one buffer. offset() counts the bytes handed out so far, in
// the uncompressed data.
class ByteSource {
public:
    ByteSource() = default;
    // The object owns its open handle, so a copy would close it a second time.
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;
    ~ByteSource() {
        if (gz_ != nullptr) gzclose(gz_);
        if (file_ != nullptr) std::fclose(file_);
    }

    // Opens path. An empty string, or the error.
    std::string open(const std::string& path) {
        // Kept for the messages of fill(), which come long after open() has returned.
        path_ = path;
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) return printfString("%s: can't open: %s.", path.c_str(), std::strerror(errno));
        struct stat info{};
        // This is the size on disk, compressed for a gzipped file, so it is in the same unit as
        // filePosition(). If fstat fails it stays 0.
        if (fstat(fileno(file_), &info) == 0) file_size_ = static_cast<uint64_t>(info.st_size);
        unsigned char magic[2] = {0, 0};
        const size_t got = std::fread(magic, 1, 2, file_);
        // The plain handle is given up here because gzopen opens the path itself. From then on
        // exactly one of file_ and gz_ is set, and the other methods tell the two cases apart by
        // gz_.
        if (got == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
            std::fclose(file_);
            file_ = nullptr;
            gz_ = gzopen(path.c_str(), "rb");
            if (gz_ == nullptr) return printfString("%s: can't open: %s.", path.c_str(), std::strerror(errno));
            // zlib accepts a new buffer size only before the first read, so this has to stay right
            // after gzopen.
            gzbuffer(gz_, 1 << 17);
        } else {
            // Puts back the bytes taken for the test, and clears the end-of-file flag that a file
            // shorter than two bytes has set.
            std::rewind(file_);
        }
        return {};
    }

    bool gzipped() const { return gz_ != nullptr; }
    // consumed_ covers the earlier buffers and position_ the current one: after one full buffer of
    // 65536 bytes and 10 more, the offset is 65546.
    uint64_t offset() const { return consumed_ + position_; }
    // How far into the file on disk reading has come, for the progress bar.
    uint64_t filePosition() const {
        // gzoffset counts compressed bytes and returns -1 on an error, which is clamped to 0 so
        // that the cast can't turn it into a huge position.
        if (gz_ != nullptr) return static_cast<uint64_t>(std::max<z_off_t>(gzoffset(gz_), 0));
        const long at = std::ftell(file_);
        return at < 0 ? 0 : static_cast<uint64_t>(at);
    }
    uint64_t fileSize() const { return file_size_; }
    // Set when reading failed or the compressed data is damaged.
    const std::string& error() const { return error_; }

    // The next byte, or -1 at the end of the data.
    int get() {
        // The -1 also stands for a failed read; the caller tells the two apart with error().
        // Neither case moves offset().
        if (position_ == end_ && !fill()) return -1;
        return buffer_[position_++];
    }

    // Copies up to n bytes to out; fewer only at the end of the data.
    size_t read(void* out, size_t n) {
        auto* bytes = static_cast<unsigned char*>(out);
        size_t done = 0;
        while (done < n) {
            if (position_ == end_ && !fill()) break;
            // Takes what the current buffer still holds, at most what is missing, so a record that
            // straddles two buffers is put together over several rounds.
            const size_t step = std::min(n - done, end_ - position_);
            std::memcpy(bytes + done, buffer_.data() + position_, step);
            position_ += step;
            done += step;
        }
        return done;
    }

    // " of the uncompressed data" for a gzipped file, so that an offset in a
    // message is not looked for in the compressed bytes.
    const char* offsetNote() const { return gz_ != nullptr ? " of the uncompressed data" : ""; }

private:
    // Replaces the used-up buffer with the next one; false means end of data or an error. Callers
    // must have handed out the whole buffer (position_ == end_), since the rest would be lost and
    // offset() would jump.
    bool fill() {
        // An error is final: later calls neither read on nor replace the first message.
        if (!error_.empty()) return false;
        // Has to happen before end_ is reset. At the end of the data end_ is 0, so calling again
        // leaves the offset where it was.
        consumed_ += end_;
        position_ = 0;
        end_ = 0;
        if (gz_ != nullptr) {
            const int got = gzread(gz_, buffer_.data(), static_cast<unsigned>(buffer_.size()));
            int code = Z_OK;
            std::string message = gzerror(gz_, &code);
            // zlib names the file itself; the message below does already.
            if (message.starts_with(path_ + ": ")) message.erase(0, path_.size() + 2);
            // gzread can return bytes and still have met an error, as with a file cut short, so
            // the code of gzerror counts too. The bytes of such a call are dropped, because end_
            // is still 0, and the message names the offset where this buffer would have begun.
            if (got < 0 || (code != Z_OK && code != Z_STREAM_END)) {
                error_ = printfString("%s: gzip data damaged or cut short after byte offset %llu of the "
                                "uncompressed data (zlib: %s).",
                                path_.c_str(), static_cast<unsigned long long>(consumed_), message.c_str());
                return false;
            }
            end_ = static_cast<size_t>(got);
        } else {
            end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
            // A read that fails after some bytes still delivers them; the error then shows on the
            // next call, which gets none.
            if (end_ == 0 && std::ferror(file_) != 0) {
                error_ = printfString("%s: read error after byte offset %llu.", path_.c_str(),
                                static_cast<unsigned long long>(consumed_));
                return false;
            }
        }
        return end_ > 0;
    }

    std::string path_;
    FILE* file_ = nullptr;
    gzFile gz_ = nullptr;
    uint64_t file_size_ = 0;
    std::vector<unsigned char> buffer_ = std::vector<unsigned char>(1 << 16);
    size_t position_ = 0;
    size_t end_ = 0;
    uint64_t consumed_ = 0;  // bytes of the buffers before the current one
    std::string error_;
};

// The progress bar of one load, advanced by the bytes read from the file.
class LoadProgress {
public:
    // Keeps a reference, so the source must be open already, for its size, and outlive this
    // object. The total is at least 1, even for an empty file.
    LoadProgress(const std::string& label, const ByteSource& source)
        : source_(source), progress_(label, std::max<uint64_t>(source.fileSize(), 1)) {}
    void tick() {
        // The readers call this once per vector, but the file position is asked for only at every
        // 256th call.
        if (++calls_ % 256 == 0) progress_.update(source_.filePosition());
    }

private:
    const ByteSource& source_;
    Progress progress_;
    uint64_t calls_ = 0;
};

// uint64_t may be unsigned long on a platform, while %llu demands unsigned long long.
unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits the data at white space and parses each piece as a float. Line breaks mean nothing
// special: with dimension 3, six numbers make two vectors however they are spread over lines.
std::string readText(ByteSource& source, const std::string& path, const LoadOptions& options,
                     LoadProgress& progress, Dataset* out) {
    if (options.dimension < 1) {
        return printfString("%s: a text trace does not say its dimension: set dimension in the "
                      "configuration or with --set dimension=N.",
                      path.c_str());
    }
    const auto dim = static_cast<size_t>(options.dimension);
    // Set before the loop because out->count(), used for the limit, divides by it.
    out->dimension = options.dimension;
    char token[kMaxToken + 1];
    uint64_t vector_start = 0;
    size_t in_vector = 0;
    int c = source.get();
    for (;;) {
        while (c != -1 && isSpace(c)) c = source.get();
        if (c == -1) break;
        // The first character of the token has already been taken by get(), so the token began one
        // byte before the current offset.
        const uint64_t token_start = source.offset() - 1;
        size_t length = 0;
        while (c != -1 && !isSpace(c)) {
            // Characters past the buffer are counted but not stored, so the length still shows
            // that the token was too long.
            if (length < kMaxToken) token[length] = static_cast<char>(c);
            ++length;
            c = source.get();
        }
        // A failed read ends a token just like the end of the data. Without this check, "12.5"
        // broken off after "12" would be stored as 12.
        if (!source.error().empty()) return source.error();
        const size_t kept = std::min(length, kMaxToken);
        token[kept] = '\0';
        char* end = nullptr;
        const float value = std::strtof(token, &end);
        // strtof stops at the first character it can't use, so end must reach the end of the
        // token: "1.5x" stops at the x and is refused.
        if (length > kMaxToken || end != token + kept || std::memchr(token, '\0', kept) != nullptr) {
            std::string shown(token, std::min<size_t>(kept, 24));
            for (char& ch : shown) {
                // Binary data read as text would otherwise put control characters into a message
                // that should stay one printable line.
                if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) ch = '?';
            }
            return printfString("%s: malformed at byte offset %llu%s: '%s%s' is not a number.", path.c_str(),
                          ull(token_start), source.offsetNote(), shown.c_str(), kept > 24 ? "..." : "");
        }
        if (in_vector == 0) vector_start = token_start;
        out->values.push_back(value);
        if (++in_vector == dim) {
            in_vector = 0;
            progress.tick();
            // Returns without looking at the rest, so malformed text behind the last wanted vector
            // is not reported.
            if (options.limit != 0 && out->count() == options.limit) return {};
        }
    }
    if (!source.error().empty()) return source.error();
    if (in_vector != 0) {
        return printfString("%s: truncated at byte offset %llu%s: the vector starting at byte offset %llu "
                      "has %zu of its %zu numbers.",
                      path.c_str(), ull(source.offset()), source.offsetNote(), ull(vector_start),
                      in_vector, dim);
    }
    return {};
}

// Reads TEXMEX records of Element values into values as Out. The first
// record sets the dimension; every other must have the same.
template <typename Element, typename Out>
std::string readTexmex(ByteSource& source, const std::string& path, size_t limit,
                       LoadProgress* progress, int32_t* dimension, std::vector<Out>* values,
                       size_t* count) {
    *dimension = 0;
    *count = 0;
    std::vector<Element> record;
    for (;;) {
        // Tested before the next header is read, so whatever follows the wanted records is neither
        // read nor checked. A limit of 0 reads to the end.
        if (limit != 0 && *count == limit) return {};
        const uint64_t record_start = source.offset();
        unsigned char header[4];
        const size_t got = source.read(header, 4);
        if (!source.error().empty()) return source.error();
        // The data may end only here, between two records; no bytes at all is a proper end, while
        // 1 to 3 bytes are a cut header.
        if (got == 0) return {};
        if (got < 4) {
            return printfString("%s: truncated at byte offset %llu%s: vector %zu stops inside its dimension field.",
                          path.c_str(), ull(source.offset()), source.offsetNote(), *count);
        }
        int32_t d = 0;
        std::memcpy(&d, header, 4);
        if (*count == 0) {
            // Checked before the resize, so a damaged header can't ask for a huge buffer: 1048576
            // elements of 4 bytes, 4 MiB, is the most.
            if (d < 1 || d > kMaxDimension) {
                return printfString("%s: malformed at byte offset %llu%s: dimension %d is out of range (1 to %d).",
                              path.c_str(), ull(record_start), source.offsetNote(), d, kMaxDimension);
            }
            *dimension = d;
            // Sized once and used again for every record, as the later ones must have the same
            // dimension.
            record.resize(static_cast<size_t>(d));
        } else if (d != *dimension) {
            return printfString("%s: malformed at byte offset %llu%s: vector %zu has dimension %d, the first had %d.",
                          path.c_str(), ull(record_start), source.offsetNote(), *count, d, *dimension);
        }
        const size_t bytes = record.size() * sizeof(Element);
        const size_t body = source.read(record.data(), bytes);
        if (!source.error().empty()) return source.error();
        if (body < bytes) {
            return printfString("%s: truncated at byte offset %llu%s: vector %zu ends after %zu of its %zu bytes.",
                          path.c_str(), ull(source.offset()), source.offsetNote(), *count, body, bytes);
        }
        // Converts after the whole record has arrived, so values never ends in part of a vector.
        // With float as Out, integers beyond 2^24 can be rounded; loadIntVectors asks for int32_t
        // and keeps them exact.
        for (const Element element : record) values->push_back(static_cast<Out>(element));
        ++*count;
        if (progress != nullptr) progress->tick();
    }
}

uint32_t bigEndian32(const unsigned char* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

// Reads the header (type, number of dimensions, their sizes), then the elements. The first size is
// the number of vectors and the others are multiplied into one dimension, so 28 x 28 images become
// vectors of 784 floats.
std::string readIdx(ByteSource& source, const std::string& path, size_t limit, LoadProgress& progress,
                    Dataset* out) {
    unsigned char magic[4];
    if (source.read(magic, 4) < 4) {
        if (!source.error().empty()) return source.error();
        return printfString("%s: truncated at byte offset %llu%s: the IDX magic number needs 4 bytes.",
                      path.c_str(), ull(source.offset()), source.offsetNote());
    }
    // The whole number is only shown in messages; the decisions below use its last two bytes, the
    // element type and the number of dimensions.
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
    std::vector<unsigned char> sizes(static_cast<size_t>(dims) * 4);
    if (source.read(sizes.data(), sizes.size()) < sizes.size()) {
        if (!source.error().empty()) return source.error();
        return printfString("%s: truncated at byte offset %llu%s: the IDX header needs %d bytes.", path.c_str(),
                      ull(source.offset()), source.offsetNote(), 4 + 4 * dims);
    }
    const uint32_t count = bigEndian32(sizes.data());
    uint64_t dimension = 1;
    for (int i = 1; i < dims; ++i) {
        dimension *= bigEndian32(sizes.data() + 4 * i);
        // Stopping here keeps the product from overflowing: it is at most 2^20 before each step
        // and a size is below 2^32, so it stays below 2^52.
        if (dimension > static_cast<uint64_t>(kMaxDimension)) break;
    }
    // A size of 0 makes the product 0 and is refused here as well. Offset 8 is where the sizes
    // after the count begin.
    if (dimension < 1 || dimension > static_cast<uint64_t>(kMaxDimension)) {
        return printfString("%s: malformed at byte offset 8%s: IDX vectors of %llu elements (1 to %d expected).",
                      path.c_str(), source.offsetNote(), ull(dimension), kMaxDimension);
    }
    out->dimension = static_cast<int32_t>(dimension);
    const size_t wanted = limit != 0 ? std::min<size_t>(limit, count) : count;
    std::vector<unsigned char> image(static_cast<size_t>(dimension));
    for (size_t i = 0; i < wanted; ++i) {
        const size_t got = source.read(image.data(), image.size());
        if (!source.error().empty()) return source.error();
        if (got < image.size()) {
            return printfString("%s: truncated at byte offset %llu%s: vector %zu of %u ends after %zu of its "
                          "%zu bytes.",
                          path.c_str(), ull(source.offset()), source.offsetNote(), i, count, got,
                          image.size());
        }
        for (const unsigned char pixel : image) out->values.push_back(static_cast<float>(pixel));
        progress.tick();
    }
    // Only when all announced vectors were wanted must the data end here; with a smaller limit,
    // more data is expected.
    if (wanted == count) {
        // Taken before the probing read, which would move the offset past the surplus byte.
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

}  // namespace

const char* formatName(VectorFormat format) {
    switch (format) {
        case VectorFormat::kText: return "text";
        case VectorFormat::kFvecs: return "fvecs";
        case VectorFormat::kIvecs: return "ivecs";
        case VectorFormat::kBvecs: return "bvecs";
        case VectorFormat::kIdx: return "idx";
    }
    // The switch has no default; a value outside the enumerators ends up here.
    return "unknown";
}

VectorFormat guessFormat(const std::string& path, const unsigned char* first_bytes, size_t first_count) {
    // Only the last suffix is removed, so "base.fvecs.gz" is judged as "base.fvecs".
    const std::string name = endsWith(path, ".gz") ? path.substr(0, path.size() - 3) : path;
    // The name wins over the content for these three. Their data starts with a dimension, and one
    // such as 65536 would begin with two zero bytes and pass for IDX.
    if (endsWith(name, ".fvecs")) return VectorFormat::kFvecs;
    if (endsWith(name, ".ivecs")) return VectorFormat::kIvecs;
    if (endsWith(name, ".bvecs")) return VectorFormat::kBvecs;
    // Text never starts with a zero byte; every IDX file does, twice.
    if (first_count >= 2 && first_bytes[0] == 0 && first_bytes[1] == 0) return VectorFormat::kIdx;
    return VectorFormat::kText;
}

// Clears out first and again on every failure after that, so a caller never sees part of a file.
// The format is stored before the vectors are read, so it is known even when the reading then
// fails.
std::string loadVectors(const std::string& path, const LoadOptions& options, Dataset* out,
                        VectorFormat* format_read) {
    *out = Dataset{};
    std::string error;
    VectorFormat kind = VectorFormat::kText;
    {
        // The first bytes decide the format, so they are read once and the
        // file opened afresh for the reader.
        ByteSource peek;
        error = peek.open(path);
        if (!error.empty()) return error;
        unsigned char first[2] = {0, 0};
        const size_t got = peek.read(first, 2);
        if (!peek.error().empty()) return peek.error();
        kind = guessFormat(path, first, got);
    }
    if (format_read != nullptr) *format_read = kind;

    ByteSource source;
    error = source.open(path);
    if (!error.empty()) return error;
    // Declared after source and therefore destroyed before it, as LoadProgress holds a reference.
    LoadProgress progress(options.label.empty() ? "loading " + path : options.label, source);
    size_t count = 0;
    switch (kind) {
        case VectorFormat::kText: error = readText(source, path, options, progress, out); break;
        case VectorFormat::kIdx: error = readIdx(source, path, options.limit, progress, out); break;
        case VectorFormat::kFvecs:
            error = readTexmex<float, float>(source, path, options.limit, &progress, &out->dimension,
                                             &out->values, &count);
            break;
        case VectorFormat::kIvecs:
            error = readTexmex<int32_t, float>(source, path, options.limit, &progress, &out->dimension,
                                               &out->values, &count);
            break;
        case VectorFormat::kBvecs:
            error = readTexmex<uint8_t, float>(source, path, options.limit, &progress, &out->dimension,
                                               &out->values, &count);
            break;
    }
    if (!error.empty()) {
        *out = Dataset{};
        return error;
    }
    if (out->count() == 0) {
        *out = Dataset{};
        return format_read != nullptr || true ? ::printfString("%s: holds no vectors.", path.c_str()) : "";
    }
    return {};
}

// Reads with no limit and no progress bar. All three outputs must be given, and an error leaves
// them empty or 0, also when the file couldn't be opened.
std::string loadIntVectors(const std::string& path, std::vector<int32_t>* values, int32_t* dimension,
                           size_t* count) {
    values->clear();
    ByteSource source;
    std::string error = source.open(path);
    if (error.empty()) {
        error = readTexmex<int32_t, int32_t>(source, path, 0, nullptr, dimension, values, count);
    }
    if (!error.empty()) {
        values->clear();
        *dimension = 0;
        *count = 0;
    }
    return error;
}

std::string writeIvecs(const std::string& path, const std::vector<int32_t>& values, int32_t dimension) {
    // The first test also guards the remainder against a division by zero. No values at all pass
    // and give an empty file, which loadIntVectors reads back as count 0.
    if (dimension < 1 || values.size() % static_cast<size_t>(dimension) != 0) {
        return printfString("%s: %zu values do not make records of %d.", path.c_str(), values.size(), dimension);
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return printfString("%s: can't write: %s.", path.c_str(), std::strerror(errno));
    bool ok = true;
    for (size_t start = 0; ok && start < values.size(); start += static_cast<size_t>(dimension)) {
        // Every record repeats the dimension: 6 values of dimension 3 become two records of 4 + 12
        // bytes, 32 in all.
        ok = std::fwrite(&dimension, sizeof dimension, 1, file) == 1 &&
             std::fwrite(values.data() + start, sizeof(int32_t), static_cast<size_t>(dimension), file) ==
                 static_cast<size_t>(dimension);
    }
    // Buffered data may reach the disk only when the file is closed, so a failure here is a failed
    // write too.
    if (std::fclose(file) != 0) ok = false;
    if (!ok) return printfString("%s: can't write: %s.", path.c_str(), std::strerror(errno));
    return {};
}
