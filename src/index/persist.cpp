// persist.cpp: the container format's writer and reader.
#include "persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "crc32c.h"
#include "file_io.h"
#include "vorn/error.h"

namespace vorn::persist {
namespace {

// Shifting out the low byte first fixes the byte order in the file whatever the host's own order:
// 0x01020304 is stored as 04 03 02 01. p needs room for four bytes and no alignment.
void putU32(unsigned char* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}
void putU64(unsigned char* p, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}
// Inverse of putU32: it starts at p[3], the highest byte, so each later byte moves the earlier
// ones up by eight bits.
std::uint32_t getU32(const unsigned char* p) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | p[i];
    return value;
}
std::uint64_t getU64(const unsigned char* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

// A fuzzing build passes over the checksums, so that mutated files reach
// the checks behind them.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr bool kCheckSums = false;
#else
// Only the comparisons depend on this. The checksums are computed either way, and the length, tag
// and version checks stay on.
constexpr bool kCheckSums = true;
#endif

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// Reads errno, so it has to run before any other call that could change it.
std::string systemError() { return std::strerror(errno); }

// Writes all of bytes to fd; false with errno set on failure.
bool writeAll(int fd, const unsigned char* bytes, std::size_t size) {
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped. EINTR
    // means a signal arrived before anything was written, and the same call is made again.
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Takes the bytes lowest first, the order in which tag() packs them. A tag read from a damaged
// file can hold any byte, so those outside printable ASCII come out as hex: a zero byte becomes
// the four characters \x00.
std::string tagName(std::uint32_t section_tag) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(section_tag >> (8 * i));
        if (c >= 0x20 && c < 0x7F) {
            name.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            name += hex;
        }
    }
    return name;
}

// Writer.

namespace {
// 1 MiB. Besides sizing the writes, this decides how endSection works: a section whose head is
// still in the buffer is completed in memory, any other through the file.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
}  // namespace

Writer::Writer(std::string path) : path_(std::move(path)) {
    if (const int error = file_.open(path_)) {
        const std::string reason = error == EINVAL ? "it is not a regular file" : std::strerror(error);
        throw Error("cannot save the index to " + quoted(path_) + ": cannot create a new file beside it (" + reason +
                    ").");
    }
    fd_ = file_.fd();
    buffer_.reserve(kBufferBytes);
    // The prefix is written by commit, once the sections are counted.
    buffer_.resize(kPrefixBytes);
}

Writer::~Writer() = default;  // file_ removes what was not committed

// The reason is taken first because discarding the file may change errno. With fd_ at -1, later
// calls to put and commit throw instead of writing to a descriptor that is gone.
void Writer::failed(const char* step) {
    const std::string reason = systemError();
    file_.discard();
    fd_ = -1;
    throw Error("cannot save the index to " + quoted(path_) + ": " + step + " failed (" + reason + ").");
}

// flushed_ + buffer_.size() is the writer's position in the file. A flush moves bytes from the
// second term to the first and leaves the sum unchanged, so positions taken before it stay valid.
void Writer::flush() {
    if (!writeAll(fd_, buffer_.data(), buffer_.size())) failed("writing");
    flushed_ += buffer_.size();
    buffer_.clear();
}

// Overwrites bytes already in the file. pwrite leaves the descriptor's own position alone, so the
// next flush still appends at the end.
void Writer::writeAt(std::uint64_t offset, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failed("writing");
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// Every field goes through here. The buffer is flushed only when it is full and more bytes are
// waiting: with 10 bytes free, a 25-byte put stores 10, flushes, then stores 15. It therefore
// never grows past the capacity reserved in the constructor.
void Writer::put(const void* bytes, std::size_t size) {
    if (fd_ < 0) throw Error("an index was saved through a writer that had failed (a fault of the saving code).");
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        if (buffer_.size() == kBufferBytes) flush();
        const std::size_t part = std::min(size, kBufferBytes - buffer_.size());
        buffer_.insert(buffer_.end(), p, p + part);
        p += part;
        size -= part;
    }
}

void Writer::beginSection(std::uint32_t section_tag) {
    if (open_) throw Error("a section was begun inside another (a fault of the saving code).");
    open_ = true;
    // A file offset, not an index into buffer_, since the buffer may be flushed before the section
    // ends. The first section starts at 24, just after the space held for the prefix.
    section_start_ = flushed_ + buffer_.size();
    unsigned char head[kSectionHeadBytes] = {};
    putU32(head, section_tag);  // then 0 reserved, and the length once it is known
    put(head, sizeof head);
}

void Writer::endSection() {
    if (!open_) throw Error("a section was ended that was not begun (a fault of the saving code).");
    open_ = false;
    // Taken before the checksum is appended, so neither the length nor the checksum covers those
    // last four bytes.
    const std::uint64_t end = flushed_ + buffer_.size();
    unsigned char length[8];
    // The length counts the payload alone. A first section holding a u32 and a u64 starts at 24
    // and ends at 52, and 52 - 24 - 16 gives 12.
    putU64(length, end - section_start_ - kSectionHeadBytes);
    std::uint32_t crc = 0;
    if (section_start_ >= flushed_) {
        // The whole section is still in the buffer.
        unsigned char* head = buffer_.data() + (section_start_ - flushed_);
        std::memcpy(head + 8, length, 8);
        crc = crc32c(head, static_cast<std::size_t>(end - section_start_));
    } else {
        // The checksum covers the length, known only now: the section is
        // read back from the file (from the page cache) once it is patched.
        flush();
        // The flush has to come first. If the head straddles the last flush, its zero length bytes
        // are still buffered and would later be written over this patch.
        writeAt(section_start_ + 8, length, 8);
        std::vector<unsigned char> chunk(kBufferBytes);
        for (std::uint64_t at = section_start_; at < end;) {
            const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
            std::size_t got = 0;
            while (got < part) {
                const ssize_t n = ::pread(fd_, chunk.data() + got, part - got, static_cast<off_t>(at + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) failed("reading back what was written");
                got += static_cast<std::size_t>(n);
            }
            // Passing the previous result in continues the checksum, so the chunks give the same
            // value as one pass over the whole section.
            crc = crc32c(chunk.data(), part, crc);
            at += part;
        }
    }
    u32(crc);
    ++sections_;
}

void Writer::u16(std::uint16_t value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    put(bytes, 2);
}

void Writer::u32(std::uint32_t value) {
    unsigned char bytes[4];
    putU32(bytes, value);
    put(bytes, 4);
}

void Writer::u64(std::uint64_t value) {
    unsigned char bytes[8];
    putU64(bytes, value);
    put(bytes, 8);
}

// The bits are stored unchanged, so negative zero and NaN payloads survive a save and load.
void Writer::f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }

void Writer::f32s(const float* values, std::size_t count) {
    // Converts 1024 floats at a time on the stack: 2500 floats go out as 1024, 1024 and 452.
    unsigned char bytes[4096];
    while (count > 0) {
        const std::size_t part = std::min(count, sizeof bytes / 4);
        for (std::size_t i = 0; i < part; ++i) putU32(bytes + 4 * i, std::bit_cast<std::uint32_t>(values[i]));
        put(bytes, part * 4);
        values += part;
        count -= part;
    }
}

// The prefix goes in last because its section count is final only now. Until then the file begins
// with zeros, which the reader does not accept as a vorn index.
void Writer::commit() {
    if (open_) throw Error("an index was saved with a section still open (a fault of the saving code).");
    if (fd_ < 0) throw Error("an index was saved through a writer that had failed (a fault of the saving code).");
    unsigned char prefix[kPrefixBytes];
    std::memcpy(prefix, kMagic, sizeof kMagic);
    putU32(prefix + 8, kFormatVersion);
    putU32(prefix + 12, kByteOrderMark);
    putU32(prefix + 16, sections_);
    // Covers the 20 bytes before it: magic, version, mark and count.
    putU32(prefix + 20, crc32c(prefix, 20));
    // If nothing was flushed, the zeros held for the prefix are still at the front of the buffer
    // and can be replaced there. Otherwise they are already in the file and are patched in place.
    if (flushed_ == 0) {
        std::memcpy(buffer_.data(), prefix, sizeof prefix);
        flush();
    } else {
        flush();
        writeAt(0, prefix, sizeof prefix);
    }
    // Cleared before the rename is tried, so whether or not it succeeds the writer takes no more
    // bytes and no second commit.
    fd_ = -1;
    const char* step = "";
    if (const int error = file_.commit(&step)) {
        throw Error("cannot save the index to " + quoted(path_) + ": " + step + " failed (" + std::strerror(error) +
                    ").");
    }
}

// Section.

namespace {
// 64 KiB: small fields are served from the buffer instead of costing a system call each.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;
}  // namespace

// Reads bytes of the payload from the file after those read so far.
void Section::readMore(unsigned char* out, std::size_t bytes) {
    reader_->readAt(offset_ + read_, out, bytes);
    crc_ = crc32c(out, bytes, crc_);
    read_ += bytes;
}

// The pointer leads into buffer_ and holds only until the next take, which may move or refill it;
// the callers decode it at once. Between calls, at_ plus the untaken bytes in buffer_ equals
// read_.
const unsigned char* Section::take(std::size_t bytes, const char* what) {
    if (bytes > remaining()) {
        fail(std::string("it ends inside ") + what + " (" + std::to_string(bytes) + " bytes needed, " +
             std::to_string(remaining()) + " left)");
    }
    std::size_t held = buffer_.size() - buffer_at_;
    if (held < bytes) {
        // Keep what is left, then read the rest and a chunk more.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_at_));
        buffer_at_ = 0;
        // Never reads past the payload, yet always enough: what is held and what is unread
        // together make remaining(), already known to cover bytes. For a 100-byte payload, the
        // first u32 reads all 100.
        const std::size_t more = std::min(std::max(bytes - held, kReadChunk), size_ - read_);
        buffer_.resize(held + more);
        readMore(buffer_.data() + held, more);
        held += more;
    }
    const unsigned char* p = buffer_.data() + buffer_at_;
    buffer_at_ += bytes;
    at_ += bytes;
    return p;
}

std::uint8_t Section::u8() { return *take(1, "a 1-byte field"); }
std::uint16_t Section::u16() {
    const unsigned char* p = take(2, "a 2-byte field");
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t Section::u32() { return getU32(take(4, "a 4-byte field")); }
std::uint64_t Section::u64() { return getU64(take(8, "an 8-byte field")); }
float Section::f32() { return std::bit_cast<float>(u32()); }

void Section::f32s(float* out, std::size_t n) {
    // count runs first and throws if n floats do not fit, so the multiplication by 4 cannot
    // overflow.
    const std::size_t bytes = count(n, 4, "floats") * 4;
    auto* raw = reinterpret_cast<unsigned char*>(out);
    // What the buffer holds first, then the rest straight from the file.
    const std::size_t held = std::min(buffer_.size() - buffer_at_, bytes);
    // Skipped when nothing is held, as the buffer's pointer may then be null. These bytes entered
    // the checksum when they were buffered; readMore adds only the rest, which keeps file order.
    if (held > 0) std::memcpy(raw, buffer_.data() + buffer_at_, held);
    buffer_at_ += held;
    if (held < bytes) readMore(raw + held, bytes - held);
    at_ += bytes;
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(getU32(raw + 4 * i));
    }
}

std::size_t Section::count(std::uint64_t n, std::size_t element_bytes, const char* what) const {
    // Dividing avoids the overflow that n * element_bytes could have with an n taken from the
    // file. With 10 bytes left and 4-byte elements, 2 pass and 3 are refused. element_bytes must
    // not be 0.
    if (n > remaining() / element_bytes) {
        fail("it counts " + std::to_string(n) + " " + what + " of " + std::to_string(element_bytes) +
             " bytes, more than the " + std::to_string(remaining()) + " bytes left in it");
    }
    return static_cast<std::size_t>(n);
}

void Section::finish() const {
    // Comes before the checksum test because crc_ covers the whole payload only once every byte
    // has been taken.
    if (remaining() != 0) fail(std::to_string(remaining()) + " bytes are left over after its last field");
    if (crc_ != expected_crc_ && kCheckSums) fail("it changed while it was read: its checksum no longer matches");
}

void Section::fail(const std::string& what) const {
    reader_->fail("section " + quoted(tagName(tag_)) + " is malformed: " + what);
}

// Reader.

Reader::Reader(const std::string& path) : name_(path) {
    int error = 0;
    fd_ = fileio::openRegular(path, &error);
    if (fd_ < 0 && (error == EINVAL || error == EISDIR)) fail("is not a regular file");
    if (fd_ < 0) fail("cannot be opened (" + std::string(std::strerror(error)) + ")");
    // A destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here before the error goes on.
    try {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) fail("cannot be read (" + systemError() + ")");
        if (static_cast<std::uint64_t>(info.st_size) > std::numeric_limits<std::size_t>::max() / 2) {
            fail("is larger than this machine can hold in memory");
        }
        size_ = static_cast<std::size_t>(info.st_size);
        parse();
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

Reader::~Reader() { ::close(fd_); }

void Reader::fail(const std::string& what) const { throw Error("index file " + quoted(name_) + " " + what + "."); }

// What is read is bounded by the size the file had when it was opened; a
// file that shrinks meanwhile fails here, one that grows is read no further.
void Reader::readAt(std::uint64_t offset, unsigned char* out, std::size_t size) const {
    // pread uses no shared file position, so several sections of one reader can be read in turns.
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd_, out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot be read (" + systemError() + ")");
        if (n == 0) fail("changed while it was read: it is shorter than when it was opened");
        got += static_cast<std::size_t>(n);
    }
}

// The order of the checks decides the message: a foreign file is named as such before its length
// matters, and the version is judged only once the prefix is known to be intact.
void Reader::parse() {
    unsigned char p[kPrefixBytes];
    const std::size_t prefix_bytes = std::min(size_, kPrefixBytes);
    readAt(0, p, prefix_bytes);
    // The length test comes first so that memcmp never looks at bytes of p that were not read. An
    // empty file fails here.
    if (prefix_bytes < sizeof kMagic || std::memcmp(p, kMagic, sizeof kMagic) != 0) {
        fail("is not a vorn index: it does not begin with the bytes VORNIDX");
    }
    if (size_ < kPrefixBytes) {
        fail("is truncated: it ends inside its " + std::to_string(kPrefixBytes) + "-byte prefix");
    }
    // Looked at before the checksum, because a file written in the other byte order would have its
    // checksum reversed too and be reported as corrupt.
    const std::uint32_t mark = getU32(p + 12);
    if (mark == 0x04030201U) {  // kByteOrderMark with its bytes reversed
        fail("was written in big-endian byte order; vorn index files are little-endian");
    }
    if (getU32(p + 20) != crc32c(p, 20) && kCheckSums) fail("is corrupt: the checksum of its prefix does not match");
    if (mark != kByteOrderMark) fail("is corrupt: its byte-order mark is neither order");
    const std::uint32_t version = getU32(p + 8);
    if (version < kOldestFormatVersion || version > kFormatVersion) {
        fail("has format version " + std::to_string(version) + "; this library reads versions " +
             std::to_string(kOldestFormatVersion) + " to " + std::to_string(kFormatVersion) +
             (version > kFormatVersion ? " (the file is from a later vorn)" : ""));
    }
    version_ = version;
    const std::uint32_t count = getU32(p + 16);
    std::size_t at = kPrefixBytes;
    // Keeps a huge count from reaching reserve. Even an empty section takes 20 bytes, so a
    // 100-byte file has room for (100 - 24) / 20 = 3 and a count of 4 is refused.
    if (count > (size_ - at) / (kSectionHeadBytes + kSectionTailBytes)) {
        fail("is truncated: its prefix counts " + std::to_string(count) + " sections, more than its " +
             std::to_string(size_) + " bytes can hold");
    }
    sections_.reserve(count);
    std::vector<unsigned char> chunk;
    for (std::uint32_t s = 0; s < count; ++s) {
        const std::string where = "section " + std::to_string(s + 1) + " of " + std::to_string(count);
        // The earlier test assumed empty sections; payloads already passed may have used up the
        // room. It also keeps the subtraction for left from wrapping.
        if (size_ - at < kSectionHeadBytes + kSectionTailBytes) {
            fail("is truncated: it ends inside the head of " + where);
        }
        unsigned char head[kSectionHeadBytes];
        readAt(at, head, sizeof head);
        const std::uint32_t section_tag = getU32(head);
        const std::uint64_t length = getU64(head + 8);
        const std::size_t left = size_ - at - kSectionHeadBytes - kSectionTailBytes;
        if (length > left) {
            fail("is truncated: " + where + " (" + quoted(tagName(section_tag)) + ") needs " +
                 std::to_string(length) + " bytes, " + std::to_string(left) + " remain");
        }
        const auto size = static_cast<std::size_t>(length);
        // Kept apart from the full checksum so that a Section can start from it and reach the
        // stored value by adding the payload alone.
        const std::uint32_t head_crc = crc32c(head, sizeof head);
        std::uint32_t crc = head_crc;
        chunk.resize(std::min(size, std::size_t{1} << 20));
        for (std::size_t done = 0; done < size;) {
            const std::size_t part = std::min(chunk.size(), size - done);
            readAt(at + kSectionHeadBytes + done, chunk.data(), part);
            crc = crc32c(chunk.data(), part, crc);
            done += part;
        }
        unsigned char tail[kSectionTailBytes];
        readAt(at + kSectionHeadBytes + size, tail, sizeof tail);
        if (getU32(tail) != crc && kCheckSums) {
            fail("is corrupt: the checksum of " + where + " (" + quoted(tagName(section_tag)) + ") does not match");
        }
        sections_.push_back(Frame{.tag = section_tag,
                                  .offset = at + kSectionHeadBytes,
                                  .size = size,
                                  .head_crc = head_crc,
                                  .crc = getU32(tail)});
        at += kSectionHeadBytes + size + kSectionTailBytes;
    }
    // The sections must fill the file exactly; at cannot pass size_, since each length was checked
    // against what was left.
    if (at != size_) {
        fail("has " + std::to_string(size_ - at) + " bytes after its last section");
    }
}

// The caller fixes the order of sections by asking for a position and the tag it expects there.
Section Reader::section(std::size_t i, std::uint32_t expected) const {
    if (i >= sections_.size()) {
        fail("has " + std::to_string(sections_.size()) + " sections; section " + quoted(tagName(expected)) +
             " is missing");
    }
    const Frame& frame = sections_[i];
    if (frame.tag != expected) {
        fail("has section " + quoted(tagName(frame.tag)) + " where section " + quoted(tagName(expected)) +
             " belongs");
    }
    // Each call gives a new Section that starts at the front of the payload. It keeps a pointer to
    // this reader, which must outlive it.
    return Section(this, frame.tag, frame.offset, frame.size, frame.head_crc, frame.crc);
}

}  // namespace vorn::persist
