// persist.h: the container format of a saved index: a fixed prefix (magic,
// format version, byte-order mark, section count) and tagged sections, each
// with its length and CRC-32C, every number little-endian whatever the
// host. The writer builds the file in memory and replaces its target whole;
// the reader checks every length against the bytes that remain before
// anything is allocated from it. docs/index-format.md describes the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::persist {

inline constexpr char kMagic[8] = {'V', 'O', 'R', 'N', 'I', 'D', 'X', '\0'};
inline constexpr std::uint32_t kFormatVersion = 1;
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
    void beginSection(std::uint32_t section_tag);
    void endSection();

    void u8(std::uint8_t value) { out_.push_back(value); }
    void u16(std::uint16_t value) {
        out_.push_back(static_cast<unsigned char>(value));
        out_.push_back(static_cast<unsigned char>(value >> 8));
    }
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
    void f32(float value);
    void f32s(const float* values, std::size_t count);

    // Writes the prefix and the sections to a temporary file beside path,
    // flushes it to the disk and renames it to path. Throws vorn::Error
    // naming path, leaving path as it was, when any step fails.
    void commit(const std::string& path) const;

private:
    std::vector<unsigned char> out_;  // the sections
    std::size_t section_start_ = 0;   // where the open section's head begins
    std::uint32_t sections_ = 0;
    bool open_ = false;
};

class Reader;

// One section's payload, read front to back. Every read past its end, and
// every count whose elements would not fit in what remains, throws
// vorn::Error naming the file and the section.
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
    void f32s(float* out, std::size_t count);

    // count as a size_t, once count elements of element_bytes each are
    // known to fit in what remains of the section.
    [[nodiscard]] std::size_t count(std::uint64_t count, std::size_t element_bytes, const char* what) const;
    // Throws unless the whole payload has been read.
    void finish() const;
    [[noreturn]] void fail(const std::string& what) const;

private:
    friend class Reader;
    Section(const Reader* reader, std::uint32_t section_tag, const unsigned char* data, std::size_t size)
        : reader_(reader), tag_(section_tag), data_(data), size_(size) {}
    const unsigned char* take(std::size_t bytes, const char* what);

    const Reader* reader_;
    std::uint32_t tag_;
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

class Reader {
public:
    // Reads the file at path whole and checks its prefix and the frame and
    // checksum of every section. Throws vorn::Error naming path: a missing
    // or unreadable file, another kind of file, another format version or
    // byte order, a truncated file or a checksum that does not match.
    explicit Reader(const std::string& path);
    // The same on bytes already in memory, called name in the messages.
    Reader(std::vector<unsigned char> bytes, std::string name);

    [[nodiscard]] std::size_t sectionCount() const { return sections_.size(); }
    [[nodiscard]] std::uint32_t sectionTag(std::size_t i) const { return sections_[i].tag; }
    // Section i, which must be tagged expected.
    [[nodiscard]] Section section(std::size_t i, std::uint32_t expected) const;
    [[nodiscard]] std::size_t fileBytes() const { return bytes_.size(); }
    [[noreturn]] void fail(const std::string& what) const;

private:
    void parse();

    struct Frame {
        std::uint32_t tag;
        std::size_t offset;  // of the payload
        std::size_t size;
    };
    std::string name_;
    std::vector<unsigned char> bytes_;
    std::vector<Frame> sections_;
};

}  // namespace vorn::persist
