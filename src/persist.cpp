// persist.cpp: the container format's writer and reader.
#include "persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "crc32c.h"
#include "vorn/error.h"

namespace vorn::persist {
namespace {

// Shifting takes the bytes from the value and not from memory, so the order is the same on any
// host: 0x01020304 is stored as 04 03 02 01.
void putU32(unsigned char* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}
void putU64(unsigned char* p, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}
// Starts at the highest byte and shifts it up as the lower ones join. Reading byte by byte also
// lets p have any alignment.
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
// The checksums are still computed when this is false; only a mismatch is let through. The checks
// of lengths, tags and version stay in force.
constexpr bool kCheckSums = true;
#endif

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// Reads errno as it stands, so it has to be called before another system call can overwrite it.
std::string systemError() { return std::strerror(errno); }

// Writes all of bytes to fd; false with errno set on failure.
bool writeAll(int fd, const unsigned char* bytes, std::size_t size) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. EINTR
    // means that nothing was written, and the same bytes are tried again.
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

std::string tagName(std::uint32_t section_tag) {
    std::string name;
    // The first letter sits in the lowest byte, as tag() packs it. A damaged tag may hold any
    // byte, so one outside printable ASCII is shown as hex, a zero byte as \x00.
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

void Writer::beginSection(std::uint32_t section_tag) {
    // There is one section_start_, so sections cannot nest.
    if (open_) throw Error("a section was begun inside another (a fault of the saving code).");
    open_ = true;
    // Kept as an index, not a pointer, because out_ may move in memory as the payload grows.
    section_start_ = out_.size();
    out_.resize(out_.size() + kSectionHeadBytes);
    putU32(&out_[section_start_], section_tag);
    // The reserved word is 0. The eight length bytes after it are unknown until endSection fills
    // them in.
    putU32(&out_[section_start_ + 4], 0);
}

void Writer::endSection() {
    if (!open_) throw Error("a section was ended that was not begun (a fault of the saving code).");
    open_ = false;
    // The length counts the payload alone: a section holding one u32 has added 16 + 4 = 20 bytes
    // by now, and its length is 4.
    const std::size_t payload = out_.size() - section_start_ - kSectionHeadBytes;
    putU64(&out_[section_start_ + 8], payload);
    // The checksum covers head and payload, so the length must be in place first. u32 then appends
    // it as the tail, outside the length.
    const std::uint32_t crc = crc32c(&out_[section_start_], out_.size() - section_start_);
    u32(crc);
    ++sections_;
}

void Writer::u32(std::uint32_t value) {
    unsigned char bytes[4];
    putU32(bytes, value);
    out_.insert(out_.end(), bytes, bytes + 4);
}

void Writer::u64(std::uint64_t value) {
    unsigned char bytes[8];
    putU64(bytes, value);
    out_.insert(out_.end(), bytes, bytes + 8);
}

// The bit pattern is stored, so -0 and NaN come back as they were.
void Writer::f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }

void Writer::f32s(const float* values, std::size_t count) {
    const std::size_t at = out_.size();
    out_.resize(at + count * 4);
    for (std::size_t i = 0; i < count; ++i) putU32(&out_[at + 4 * i], std::bit_cast<std::uint32_t>(values[i]));
}

void Writer::commit(const std::string& path) const {
    if (open_) throw Error("an index was saved with a section still open (a fault of the saving code).");
    // An open section has neither its length nor its checksum yet and is not counted in sections_.
    unsigned char prefix[kPrefixBytes];
    std::memcpy(prefix, kMagic, sizeof kMagic);
    putU32(prefix + 8, kFormatVersion);
    putU32(prefix + 12, kByteOrderMark);
    putU32(prefix + 16, sections_);
    // Covers the 20 bytes before it: 8 of magic, then version, byte-order mark and section count
    // at 4 each.
    putU32(prefix + 20, crc32c(prefix, 20));

    // The temporary sits beside path, so that the rename stays on one file
    // system and replaces path in one step.
    std::string temporary = path + ".tmp-XXXXXX";
    // mkstemp writes the chosen name over the X's, so temporary must be modifiable and holds the
    // real name afterwards.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        throw Error("cannot save the index to " + quoted(path) + ": cannot create a temporary file beside it (" +
                    systemError() + ").");
    }
    auto failed = [&](const char* step) {
        // The reason is taken before close and unlink, either of which may change errno.
        const std::string reason = systemError();
        ::close(fd);
        ::unlink(temporary.c_str());
        throw Error("cannot save the index to " + quoted(path) + ": " + step + " failed (" + reason + ").");
    };
    // mkstemp creates the file readable by its owner alone; rename would carry that mode over to
    // path.
    if (::fchmod(fd, 0644) != 0) failed("setting the file's permissions");
    if (!writeAll(fd, prefix, sizeof prefix) || !writeAll(fd, out_.data(), out_.size())) failed("writing");
    // The data must be on the disk before the rename. Otherwise a crash could leave path naming a
    // file whose contents never arrived.
    if (::fsync(fd) != 0) failed("flushing to the disk");
    // Handled apart from failed(), which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const std::string reason = systemError();
        ::unlink(temporary.c_str());
        throw Error("cannot save the index to " + quoted(path) + ": closing failed (" + reason + ").");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = systemError();
        ::unlink(temporary.c_str());
        throw Error("cannot save the index to " + quoted(path) + ": renaming the temporary file to it failed (" +
                    reason + ").");
    }
    // The rename itself reaches the disk with the folder.
    const std::size_t slash = path.find_last_of('/');
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        // The result is dropped because path already names the new file; an error thrown now could
        // no longer leave path as it was.
        static_cast<void>(::fsync(dir));
        ::close(dir);
    }
}

// Section.

const unsigned char* Section::take(std::size_t bytes, const char* what) {
    // Comparing with remaining() avoids the sum at_ + bytes, which could overflow. The other reads
    // get their bytes through here, and the pointer returned looks into the Reader's own buffer.
    if (bytes > remaining()) {
        fail(std::string("it ends inside ") + what + " (" + std::to_string(bytes) + " bytes needed, " +
             std::to_string(remaining()) + " left)");
    }
    const unsigned char* p = data_ + at_;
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
    // count() runs before the multiplication, so n * 4 cannot overflow, and nothing is written to
    // out when the floats do not fit.
    const unsigned char* p = take(count(n, 4, "floats") * 4, "floats");
    for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(getU32(p + 4 * i));
}

std::size_t Section::count(std::uint64_t n, std::size_t element_bytes, const char* what) const {
    // Dividing avoids an overflow of n * element_bytes. With 10 bytes left and elements of 4, 10 /
    // 4 = 2, so a count of 3 is refused. element_bytes must not be 0. The read position does not
    // move.
    if (n > remaining() / element_bytes) {
        fail("it counts " + std::to_string(n) + " " + what + " of " + std::to_string(element_bytes) +
             " bytes, more than the " + std::to_string(remaining()) + " bytes left in it");
    }
    return static_cast<std::size_t>(n);
}

void Section::finish() const {
    if (remaining() != 0) fail(std::to_string(remaining()) + " bytes are left over after its last field");
}

void Section::fail(const std::string& what) const {
    reader_->fail("section " + quoted(tagName(tag_)) + " is malformed: " + what);
}

// Reader.

Reader::Reader(const std::string& path) : name_(path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) fail("cannot be opened (" + systemError() + ")");
    struct stat info {};
    // The size of a directory or device does not tell how much can be read. Nothing owns fd, so
    // each failure from here on closes it before fail throws.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fail("is not a regular file");
    }
    // What is read is bounded by the file's size; growing meanwhile is a
    // truncation of what was promised, never an overrun.
    if (static_cast<std::uint64_t>(info.st_size) > std::numeric_limits<std::size_t>::max() / 2) {
        ::close(fd);
        fail("is larger than this machine can hold in memory");
    }
    try {
        bytes_.resize(static_cast<std::size_t>(info.st_size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        fail("does not fit in memory (" + std::to_string(info.st_size) + " bytes)");
    }
    std::size_t got = 0;
    while (got < bytes_.size()) {
        const ssize_t n = ::read(fd, bytes_.data() + got, bytes_.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string reason = systemError();
            ::close(fd);
            fail("cannot be read (" + reason + ")");
        }
        // The file became shorter since fstat. The resize below drops the unread zero bytes, so
        // parse sees only what was read.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes_.resize(got);
    parse();
}

Reader::Reader(std::vector<unsigned char> bytes, std::string name) : name_(std::move(name)), bytes_(std::move(bytes)) {
    parse();
}

void Reader::fail(const std::string& what) const { throw Error("index file " + quoted(name_) + " " + what + "."); }

void Reader::parse() {
    const unsigned char* p = bytes_.data();
    // The magic is tested first, so a file of another kind is named as such and not reported as
    // truncated or corrupt. The size test keeps memcmp inside the buffer.
    if (bytes_.size() < sizeof kMagic || std::memcmp(p, kMagic, sizeof kMagic) != 0) {
        fail("is not a vorn index: it does not begin with the bytes VORNIDX");
    }
    if (bytes_.size() < kPrefixBytes) {
        fail("is truncated: it ends inside its " + std::to_string(kPrefixBytes) + "-byte prefix");
    }
    const std::uint32_t mark = getU32(p + 12);
    // Has to come before the checksum: a big-endian file would hold that number reversed too and
    // be called corrupt.
    if (mark == 0x04030201U) {  // kByteOrderMark with its bytes reversed
        fail("was written in big-endian byte order; vorn index files are little-endian");
    }
    // Checked before the version, so that a damaged version field is reported as damage and not as
    // another format.
    if (getU32(p + 20) != crc32c(p, 20) && kCheckSums) fail("is corrupt: the checksum of its prefix does not match");
    if (mark != kByteOrderMark) fail("is corrupt: its byte-order mark is neither order");
    const std::uint32_t version = getU32(p + 8);
    if (version != kFormatVersion) {
        fail("has format version " + std::to_string(version) + "; this library reads version " +
             std::to_string(kFormatVersion) + (version > kFormatVersion ? " (the file is from a later vorn)" : ""));
    }
    const std::uint32_t count = getU32(p + 16);
    std::size_t at = kPrefixBytes;
    // Bounds count before reserve allocates from it. A section takes at least 16 + 4 = 20 bytes,
    // so a file of 100 bytes can hold (100 - 24) / 20 = 3, and a count of 4 is refused.
    if (count > (bytes_.size() - at) / (kSectionHeadBytes + kSectionTailBytes)) {
        fail("is truncated: its prefix counts " + std::to_string(count) + " sections, more than its " +
             std::to_string(bytes_.size()) + " bytes can hold");
    }
    sections_.reserve(count);
    for (std::uint32_t s = 0; s < count; ++s) {
        const std::string where = "section " + std::to_string(s + 1) + " of " + std::to_string(count);
        // Needed beside the bound on count, since earlier payloads use up bytes as well. at never
        // passes the end of the buffer, so the subtraction cannot wrap.
        if (bytes_.size() - at < kSectionHeadBytes + kSectionTailBytes) {
            fail("is truncated: it ends inside the head of " + where);
        }
        const std::uint32_t section_tag = getU32(p + at);
        const std::uint64_t length = getU64(p + at + 8);
        const std::size_t left = bytes_.size() - at - kSectionHeadBytes - kSectionTailBytes;
        // The length is compared while still 64 bits wide; after this the narrowing below loses
        // nothing and the checksum is read inside the buffer.
        if (length > left) {
            fail("is truncated: " + where + " (" + quoted(tagName(section_tag)) + ") needs " +
                 std::to_string(length) + " bytes, " + std::to_string(left) + " remain");
        }
        const auto size = static_cast<std::size_t>(length);
        const std::size_t framed = kSectionHeadBytes + size;
        if (getU32(p + at + framed) != crc32c(p + at, framed) && kCheckSums) {
            fail("is corrupt: the checksum of " + where + " (" + quoted(tagName(section_tag)) + ") does not match");
        }
        // Only the place of the payload is kept; the bytes stay in bytes_.
        sections_.push_back(Frame{.tag = section_tag, .offset = at + kSectionHeadBytes, .size = size});
        at += framed + kSectionTailBytes;
    }
    // Catches data appended to the file, or a count lower than the sections present.
    if (at != bytes_.size()) {
        fail("has " + std::to_string(bytes_.size() - at) + " bytes after its last section");
    }
}

Section Reader::section(std::size_t i, std::uint32_t expected) const {
    if (i >= sections_.size()) {
        fail("has " + std::to_string(sections_.size()) + " sections; section " + quoted(tagName(expected)) +
             " is missing");
    }
    const Frame& frame = sections_[i];
    // Sections are found by position, so a caller must ask for them in the order in which they
    // were written.
    if (frame.tag != expected) {
        fail("has section " + quoted(tagName(frame.tag)) + " where section " + quoted(tagName(expected)) +
             " belongs");
    }
    // The Section keeps pointers to this Reader and into bytes_, so the Reader must outlive it and
    // stay where it is.
    return Section(this, frame.tag, bytes_.data() + frame.offset, frame.size);
}

}  // namespace vorn::persist
