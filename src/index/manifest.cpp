// manifest.cpp: the sharded index's manifest, written and read.
#include "manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "crc32c.h"
#include "file_io.h"
#include "vorn/error.h"

namespace vorn::manifest {
namespace {

// Writes and reads the line-based text manifest that names an index's shard files, their sizes and
// checksums, and optionally which rank owns each cell. Writing goes one way: text() turns a
// Manifest into version 2 text that closes with a CRC32C of everything above it. Reading runs from
// a bounded file read, through a size check, into a Parser that goes over the text once, line by
// line, and throws Error naming the path at the first thing it can't accept. Order matters on both
// sides: ranks has to come before the shards and owners that are checked against it, and the
// checksum has to be last. Two helpers build and recognise shard file names.
constexpr std::string_view kHead = "vorn sharded index ";
// The version text() writes, whatever Manifest::version holds; the parser still reads 1 as well.
constexpr int kVersion = 2;

// A fuzzing build passes over the checksum, so that mutated manifests reach
// the checks behind it.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr bool kCheckSum = false;
#else
// Only the comparison of the sums depends on this: the checksum line must still be there and well
// formed.
constexpr bool kCheckSum = true;
#endif

// Zero padding matters, since Parser::hex() takes exactly 8 lowercase digits: 0x2a becomes
// "0000002a".
std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// What is shown of a line in a message: its start, printable.
std::string shown(std::string_view line) {
    // At most 60 bytes of the line are used and each grows to at most 4 characters, so a message
    // stays short however long the line is.
    std::string text;
    for (const char c : line.substr(0, 60)) {
        // Plain char may be signed: without the cast a byte such as 0xC3 would be negative, and be
        // printed as \xFFFFFFC3 rather than \xC3.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            text.push_back(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            text += hex;
        }
    }
    return line.size() > 60 ? text + "..." : text;
}

// shown(text) in single quotes, built by appending (a short literal before
// a temporary string trips a false warning of GCC 12 at -O3).
std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out += shown(text);
    out += '\'';
    return out;
}

// Holds a view of the text and a reference to the path, so both must outlive it. Its checks return
// normally only when the input is good; otherwise they throw through fail(), so callers need no
// error paths.
class Parser {
public:
    Parser(std::string_view text, const std::string& path) : text_(text), path_(path) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw Error("the manifest '" + path_ + "' " + what + ".");
    }
    [[noreturn]] void failLine(std::size_t line, const std::string& what) const {
        fail("is malformed at line " + std::to_string(line) + ": " + what);
    }

    // A decimal number from 0 to limit, nothing else.
    std::uint64_t number(std::string_view digits, std::uint64_t limit, std::size_t line, const char* what) const {
        // UINT64_MAX has 20 digits, so nothing longer can be in range. Empty input is refused
        // here, or it would pass as 0. Leading zeros are accepted.
        if (digits.empty() || digits.size() > 20) failLine(line, std::string(what) + " is not a number");
        std::uint64_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') failLine(line, std::string(what) + " is not a number");
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests value * 10 + digit > limit without computing it, as that could overflow. With
            // limit 25 and value 2, digit 5 gives (25 - 5) / 10 = 2 and passes as 25, while digit
            // 6 gives (25 - 6) / 10 = 1 and is refused.
            if (value > (limit - digit) / 10) {
                failLine(line, std::string(what) + " is larger than " + std::to_string(limit));
            }
            value = value * 10 + digit;
        }
        return value;
    }

    // The inverse of hex8(): exactly 8 digits, so the value always fits 32 bits. Uppercase digits
    // are refused.
    std::uint32_t hex(std::string_view digits, std::size_t line, const char* what) const {
        if (digits.size() != 8) failLine(line, std::string(what) + " is not 8 hexadecimal digits");
        std::uint32_t value = 0;
        for (const char c : digits) {
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else {
                failLine(line, std::string(what) + " is not 8 hexadecimal digits");
            }
            value = value << 4 | static_cast<std::uint32_t>(digit);
        }
        return value;
    }

    // A file name of the manifest's folder, no path: not empty, no '/', no
    // control character, not "." or "..", at most 255 bytes.
    void checkName(std::string_view name, std::size_t line) const {
        if (name.empty() || name == "." || name == ".." || name.size() > 255) {
            failLine(line, "the shard name " + quoted(name) + " is not a file name");
        }
        for (const char c : name) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '/' || u < 0x20 || u == 0x7F) {
                failLine(line, "the shard name " + quoted(name) + " is not a plain file name in the manifest's folder");
            }
        }
    }

    // Checks the whole text first (size, NUL bytes, the version 2 checksum), then reads line by
    // line, then checks what can only be known at the end, such as missing keys and the shard
    // count. A Manifest is returned only if all of it holds.
    Manifest parse() {
        if (text_.size() > kMaxBytes) {
            fail("has " + std::to_string(text_.size()) + " bytes, more than a manifest may (" +
                 std::to_string(kMaxBytes) + ")");
        }
        if (text_.find('\0') != std::string_view::npos) fail("holds a NUL byte: it is not a manifest");
        // Version 2 ends with the checksum of everything before its line:
        // checked first, so that any damage is named as such.
        if (text_.substr(0, kHead.size() + 2) == std::string(kHead) + "2\n") {
            constexpr std::string_view kKey = "\nchecksum=";
            const std::size_t at = text_.rfind(kKey);
            // After the key come 8 digits and a line break, hence the 9. Matching the size exactly
            // means nothing can follow the checksum line. The npos test must come first, as at is
            // used in the sum.
            if (at == std::string_view::npos || text_.size() != at + kKey.size() + 9 || text_.back() != '\n') {
                fail("has no checksum line at its end: it was cut short or edited");
            }
            const std::uint32_t expected = hex(text_.substr(at + kKey.size(), 8), 0, "the checksum");
            // The at + 1 bytes summed include the line break before "checksum=", just as text()
            // sums them.
            if (kCheckSum && expected != crc32c(text_.data(), at + 1)) {
                fail("is corrupt: its checksum does not match what it holds");
            }
        }
        Manifest m;
        std::size_t at = 0;
        std::size_t line_number = 0;
        bool have_generation = false;
        bool have_ranks = false;
        bool have_owners = false;
        bool have_checksum = false;
        while (at < text_.size()) {
            const std::size_t end = text_.find('\n', at);
            if (end == std::string_view::npos) {
                fail("does not end with a line break: it was cut short");
            }
            const std::string_view line = text_.substr(at, end - at);
            const std::size_t line_start = at;
            at = end + 1;
            ++line_number;
            // The first line has no KEY=VALUE form; it sets m.version, which decides below which
            // keys are known and how a shard line is split.
            if (line_number == 1) {
                if (line.substr(0, kHead.size()) != kHead) fail("is not a sharded index manifest");
                const std::string_view version = line.substr(kHead.size());
                if (version == "1") {
                    m.version = 1;
                } else if (version == "2") {
                    m.version = 2;
                } else {
                    fail("has version " + quoted(version) + "; this library reads versions 1 and 2");
                }
                continue;
            }
            if (have_checksum) failLine(line_number, "a line follows the checksum");
            // Blank lines are skipped but still counted, so line numbers in messages match the
            // file. After the checksum even a blank line is refused, by the check above.
            if (line.empty()) continue;
            // The first '=' splits the line, so a shard name may itself contain one.
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos) failLine(line_number, quoted(line) + " is not KEY=VALUE");
            const std::string_view key = line.substr(0, equals);
            const std::string_view value = line.substr(equals + 1);
            // In version 1 this key falls through to the last branch and is refused as not
            // understood.
            if (key == "generation" && m.version >= 2) {
                if (have_generation) failLine(line_number, "generation comes twice");
                have_generation = true;
                m.generation = number(value, UINT64_MAX, line_number, "the generation");
            } else if (key == "ranks") {
                if (have_ranks) failLine(line_number, "ranks comes twice");
                have_ranks = true;
                m.ranks = static_cast<int>(number(value, kMaxRanks, line_number, "ranks"));
                if (m.ranks < 1) failLine(line_number, "ranks is 0");
            } else if (key == "shard") {
                // ranks bounds the number of shards, so it must be known before the first is
                // taken.
                if (!have_ranks) failLine(line_number, "a shard comes before ranks");
                if (m.shards.size() >= static_cast<std::size_t>(m.ranks)) {
                    failLine(line_number, "it names more shards than its " + std::to_string(m.ranks) + " ranks");
                }
                Shard shard;
                if (m.version >= 2) {
                    // BYTES CRC NAME: the name is the rest of the line.
                    const std::size_t first = value.find(' ');
                    // With no first space, second becomes npos too, and one test covers both. In
                    // "4096 0a1b2c3d a b.vorn" first is 4 and second is 13, so the checksum is the
                    // 8 characters between and the name is "a b.vorn", spaces kept.
                    const std::size_t second = first == std::string_view::npos ? first : value.find(' ', first + 1);
                    if (second == std::string_view::npos) {
                        failLine(line_number, "a shard line is not 'shard=BYTES CRC32C NAME'");
                    }
                    shard.bytes = number(value.substr(0, first), UINT64_MAX, line_number, "a shard's size");
                    shard.crc = hex(value.substr(first + 1, second - first - 1), line_number, "a shard's checksum");
                    shard.name = std::string(value.substr(second + 1));
                } else {
                    shard.name = std::string(value);
                }
                checkName(shard.name, line_number);
                // Names must be unique, so that two ranks never share one file.
                for (const Shard& other : m.shards) {
                    if (other.name == shard.name) {
                        failLine(line_number, "the shard " + quoted(shard.name) + " is named twice");
                    }
                }
                m.shards.push_back(std::move(shard));
            } else if (key == "cell_owners") {
                if (have_owners) failLine(line_number, "cell_owners comes twice");
                if (!have_ranks) failLine(line_number, "cell_owners comes before ranks");
                have_owners = true;
                std::size_t from = 0;
                // The <= lets an empty last item be seen: for "0,1," from reaches 4, the size, and
                // number() refuses the empty piece. An empty list fails likewise, while "0,1" ends
                // with from at 4, past its size of 3.
                while (from <= value.size()) {
                    std::size_t comma = value.find(',', from);
                    if (comma == std::string_view::npos) comma = value.size();
                    if (m.cell_owners.size() >= 65535) failLine(line_number, "it gives owners of more than 65535 cells");
                    const std::uint64_t owner =
                        number(value.substr(from, comma - from), UINT64_MAX, line_number, "a cell owner");
                    // Compared as 64 bits before the cast to int, so a huge owner can't be
                    // narrowed into a valid rank. An owner's position in the list is its cell
                    // number.
                    if (owner >= static_cast<std::uint64_t>(m.ranks)) {
                        failLine(line_number, "cell " + std::to_string(m.cell_owners.size()) + "'s owner " +
                                                  std::to_string(owner) + " is not one of its " +
                                                  std::to_string(m.ranks) + " ranks");
                    }
                    m.cell_owners.push_back(static_cast<int>(owner));
                    from = comma + 1;
                }
            } else if (key == "checksum" && m.version >= 2) {
                have_checksum = true;
                const std::uint32_t expected = hex(value, line_number, "the checksum");
                // line_start is the offset of this line, so the sum covers every byte before it.
                if (kCheckSum && expected != crc32c(text_.data(), line_start)) {
                    fail("is corrupt: its checksum does not match what it holds");
                }
            } else {
                failLine(line_number, quoted(line) + " is not understood");
            }
        }
        if (line_number == 0) fail("is empty: it is not a sharded index manifest");
        if (!have_ranks) fail("does not say its ranks");
        if (m.version >= 2 && !have_generation) fail("does not say its generation");
        if (m.version >= 2 && !have_checksum) fail("has no checksum line: it was cut short");
        // Extra shards were refused as they were read, so a difference here means too few.
        if (m.shards.size() != static_cast<std::size_t>(m.ranks)) {
            fail("names " + std::to_string(m.shards.size()) + " shards for " + std::to_string(m.ranks) + " ranks");
        }
        return m;
    }

private:
    std::string_view text_;
    const std::string& path_;
};

}  // namespace

// Lines go out in an order parse() accepts, ranks before shards and owners. Names are written as
// they are, without the checks of checkName().
std::string text(const Manifest& m) {
    std::string out = std::string(kHead) + std::to_string(kVersion) + "\n";
    out += "generation=" + std::to_string(m.generation) + "\n";
    out += "ranks=" + std::to_string(m.ranks) + "\n";
    for (const Shard& shard : m.shards) {
        out += "shard=" + std::to_string(shard.bytes) + " " + hex8(shard.crc) + " " + shard.name + "\n";
    }
    // The line is left out when there are no owners, because parse() refuses an empty list.
    if (!m.cell_owners.empty()) {
        out += "cell_owners=";
        for (std::size_t c = 0; c < m.cell_owners.size(); ++c) {
            if (c > 0) out += ',';
            out += std::to_string(m.cell_owners[c]);
        }
        out += "\n";
    }
    // The sum is taken over out before this line is appended, so it covers all earlier lines with
    // their line breaks.
    out += "checksum=" + hex8(crc32c(out.data(), out.size())) + "\n";
    return out;
}

Manifest parse(std::string_view text, const std::string& path) { return Parser(text, path).parse(); }

namespace {

// At most limit bytes of the regular file at path; one more tells it is larger.
std::string readBounded(const std::string& path, std::size_t limit) {
    int error = 0;
    const int fd = fileio::openRegular(path, &error);
    if (fd < 0 && (error == EINVAL || error == EISDIR)) {
        throw Error("the manifest '" + path + "' is not a regular file.");
    }
    if (fd < 0) throw Error("cannot open the manifest '" + path + "' (" + std::strerror(error) + ").");
    // The extra byte lets a caller tell a file of exactly limit bytes from a larger one without
    // reading the rest.
    std::string text(limit + 1, '\0');
    std::size_t got = 0;
    // read() may return fewer bytes than asked for, so it is repeated until the buffer is full or
    // the file ends; a call interrupted by a signal is tried again.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Copied before close(), which may change errno.
            const std::string reason = std::strerror(errno);
            ::close(fd);
            throw Error("cannot read the manifest '" + path + "' (" + reason + ").");
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

}  // namespace

std::string readText(const std::string& path) {
    std::string text = readBounded(path, kMaxBytes);
    if (text.size() > kMaxBytes) {
        throw Error("the manifest '" + path + "' is larger than a manifest may be (" + std::to_string(kMaxBytes) +
                    " bytes).");
    }
    return text;
}

// The text is a temporary that lives until parse() returns; the Manifest keeps its own copies of
// the names, so nothing points into it afterwards.
Manifest read(const std::string& path) { return parse(readText(path), path); }

// Reads only the start of the file and doesn't look at the version, so true doesn't mean that
// read() will succeed. A file that can't be opened or read gives false rather than an error, and
// one shorter than the head simply doesn't match.
bool looksLikeManifest(const std::string& path) {
    try {
        const std::string head = readBounded(path, kHead.size());
        return head.compare(0, kHead.size(), kHead) == 0;
    } catch (const Error&) {
        return false;
    }
}

// For example, "idx" with generation 7, rank 0 and 4 ranks gives "idx.0-of-4.g7.vorn".
// isShardName() takes such names apart and must change with this.
std::string shardName(const std::string& manifest_name, std::uint64_t generation, int rank, int ranks) {
    return manifest_name + "." + std::to_string(rank) + "-of-" + std::to_string(ranks) + ".g" +
           std::to_string(generation) + ".vorn";
}

// Tells whether name belongs to this manifest, rank and number of ranks, and gives its generation.
// On false, *generation is left as it was.
bool isShardName(const std::string& name, const std::string& manifest_name, int rank, int ranks,
                 std::uint64_t* generation) {
    // The closing dot keeps "-of-4" from matching the start of "-of-40".
    const std::string stem = manifest_name + "." + std::to_string(rank) + "-of-" + std::to_string(ranks) + ".";
    if (name.compare(0, stem.size(), stem) != 0) return false;
    const std::string rest = name.substr(stem.size());
    // A name with no generation part, such as "idx.0-of-4.vorn", counts as generation 0.
    if (rest == "vorn") {
        *generation = 0;
        return true;
    }
    // The shortest form is "g7.vorn", 7 characters.
    if (rest.size() < 7 || rest[0] != 'g' || !rest.ends_with(".vorn")) return false;
    // The 6 taken off are the 'g' and ".vorn": "g12.vorn" has 8 characters, leaving the 2 digits
    // "12".
    const std::string digits = rest.substr(1, rest.size() - 6);
    // 19 digits reach at most 9999999999999999999, below 2^64, so the loop needs no overflow
    // check.
    if (digits.empty() || digits.size() > 19) return false;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *generation = value;
    return true;
}

}  // namespace vorn::manifest
