// persist.h: the container format of a saved index: a fixed prefix (magic,
// format version, byte-order mark, section count) and tagged sections, each
// with its length and CRC-32C, every number little-endian whatever the
// host. The writer streams the file to a temporary beside its target and
// replaces the target whole; the reader checks every frame, length and
// checksum in one pass through the file before anything is allocated from
// it, then reads each section from the file as it is asked for, so neither
// holds more than a buffer of the file in memory. docs/index-format.md
// describes the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_io.h"

namespace vorn::persist {

inline constexpr char kMagic[8] = {'V', 'O', 'R', 'N', 'I', 'D', 'X', '\0'};
// The version written; every version from kOldestFormatVersion on is read.
inline constexpr std::uint32_t kFormatVersion = 2;
inline constexpr std::uint32_t kOldestFormatVersion = 1;
inline constexpr std::uint32_t kByteOrderMark = 0x01020304U;
inline constexpr std::size_t kPrefixBytes = 8 + 4 + 4 + 4 + 4;  // magic, version, mark, sections, crc
inline constexpr std::size_t kSectionHeadBytes = 4 + 4 + 8;    // tag, reserved, length
inline constexpr std::size_t kSectionTailBytes = 4;            // crc

// A four-letter section tag as the number the file holds.
constexpr std::uint32_t tag(const char (&name)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[3])) << 24;
}
// The tag as its four letters, for messages.
[[nodiscard]] std::string tagName(std::uint32_t tag);

class Writer {
public:
    // Creates the new file in the folder of path's target (path with its
    // symbolic links followed), as fileio::Replacement does: nothing of it
    // is left unless commit renames it over the target. Throws vorn::Error
    // naming path when it cannot, or when path is not a regular file.
    explicit Writer(std::string path);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void beginSection(std::uint32_t section_tag);
    void endSection();

    void u8(std::uint8_t value) { put(&value, 1); }
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
    void f32(float value);
    void f32s(const float* values, std::size_t count);

    // Writes the prefix, flushes the file to the disk and renames it to
    // path. Throws vorn::Error naming path, leaving path as it was, when any
    // step fails (as do the writes above when the disk refuses them).
    void commit();

private:
    void put(const void* bytes, std::size_t size);
    void flush();
    void writeAt(std::uint64_t offset, const unsigned char* bytes, std::size_t size);
    [[noreturn]] void failed(const char* step);

    std::string path_;
    fileio::Replacement file_;
    int fd_ = -1;  // file_'s while it is open
    std::vector<unsigned char> buffer_;  // bytes after the last flush
    std::uint64_t flushed_ = 0;          // bytes in the file before buffer_
    std::uint64_t section_start_ = 0;    // where the open section's head begins
    std::uint32_t sections_ = 0;
    bool open_ = false;
};

class Reader;

// One section's payload, read front to back from the file through a
// buffer. Every read past its end, and every count whose elements would not
// fit in what remains, throws vorn::Error naming the file and the section.
class Section {
public:
    [[nodiscard]] std::uint32_t sectionTag() const { return tag_; }
    [[nodiscard]] std::size_t remaining() const { return size_ - at_; }

    [[nodiscard]] std::uint8_t u8();
    [[nodiscard]] std::uint16_t u16();
    [[nodiscard]] std::uint32_t u32();
    [[nodiscard]] std::uint64_t u64();
    [[nodiscard]] std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    [[nodiscard]] std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    [[nodiscard]] float f32();
    // count floats straight into out, without a copy of them in between.
    void f32s(float* out, std::size_t count);

    // count as a size_t, once count elements of element_bytes each are
    // known to fit in what remains of the section.
    [[nodiscard]] std::size_t count(std::uint64_t count, std::size_t element_bytes, const char* what) const;
    // Throws unless the whole payload has been read, or when what was read
    // no longer has the checksum the reader checked (the file changed).
    void finish() const;
    [[noreturn]] void fail(const std::string& what) const;

private:
    friend class Reader;
    Section(const Reader* reader, std::uint32_t section_tag, std::uint64_t offset, std::size_t size,
            std::uint32_t head_crc, std::uint32_t crc)
        : reader_(reader), tag_(section_tag), offset_(offset), size_(size), crc_(head_crc), expected_crc_(crc) {}
    const unsigned char* take(std::size_t bytes, const char* what);
    void readMore(unsigned char* out, std::size_t bytes);

    const Reader* reader_;
    std::uint32_t tag_;
    std::uint64_t offset_;  // of the payload in the file
    std::size_t size_;
    std::size_t at_ = 0;    // bytes of the payload taken
    std::size_t read_ = 0;  // bytes of the payload read from the file
    std::vector<unsigned char> buffer_;
    std::size_t buffer_at_ = 0;  // the next untaken byte in buffer_
    std::uint32_t crc_;          // of the head and the bytes read so far
    std::uint32_t expected_crc_;
};

class Reader {
public:
    // Opens the file at path and checks its prefix and the frame and
    // checksum of every section. Throws vorn::Error naming path: a missing
    // or unreadable file, another kind of file, another format version or
    // byte order, a truncated file or a checksum that does not match.
    explicit Reader(const std::string& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    [[nodiscard]] std::size_t sectionCount() const { return sections_.size(); }
    [[nodiscard]] std::uint32_t sectionTag(std::size_t i) const { return sections_[i].tag; }
    // Section i, which must be tagged expected.
    [[nodiscard]] Section section(std::size_t i, std::uint32_t expected) const;
    [[nodiscard]] std::size_t fileBytes() const { return size_; }
    // The file's format version, kOldestFormatVersion to kFormatVersion.
    [[nodiscard]] std::uint32_t version() const { return version_; }
    [[noreturn]] void fail(const std::string& what) const;

private:
    friend class Section;
    void parse();
    // size bytes at offset into out; throws when the file is shorter now.
    void readAt(std::uint64_t offset, unsigned char* out, std::size_t size) const;

    struct Frame {
        std::uint32_t tag;
        std::uint64_t offset;  // of the payload
        std::size_t size;
        std::uint32_t head_crc;  // of the section's head alone
        std::uint32_t crc;       // of the head and the payload, as the file holds it
    };
    std::string name_;
    int fd_ = -1;
    std::size_t size_ = 0;
    std::uint32_t version_ = kFormatVersion;
    std::vector<Frame> sections_;
};

}  // namespace vorn::persist
