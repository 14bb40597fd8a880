// manifest.h: internal to the library. The manifest of a sharded index: a
// small text file naming the generation of the save, the number of ranks,
// each rank's shard file (a plain name in the manifest's folder) with its
// size and CRC-32C, the owner of every cell for family=cells, and last the
// CRC-32C of every byte before that line. Its reader trusts nothing: a
// bound on the size, one line per key, strict numbers, distinct plain shard
// names, owners that are ranks, and the checksum. docs/sharded.md shows the
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::manifest {

// Larger files are refused before they are read: the owners of 65,535
// cells and the names of many thousand ranks fit well inside.
inline constexpr std::size_t kMaxBytes = std::size_t{4} << 20;
inline constexpr int kMaxRanks = 1 << 20;

struct Shard {
    std::string name;         // a plain file name in the manifest's folder
    std::uint64_t bytes = 0;  // the file's size (version 2)
    std::uint32_t crc = 0;    // the CRC-32C of the whole file (version 2)
};

struct Manifest {
    int version = 2;              // 1: before generations and checksums
    std::uint64_t generation = 0;
    int ranks = 0;
    std::vector<Shard> shards;    // ranks entries, rank by rank
    std::vector<int> cell_owners; // family=cells: the rank owning each cell
};

// The text of manifest (version 2), its checksum line last.
[[nodiscard]] std::string text(const Manifest& manifest);

// The manifest in text, read from the file at path (named in messages).
// Throws vorn::Error naming path and the fault.
[[nodiscard]] Manifest parse(std::string_view text, const std::string& path);

// The bytes of the manifest at path, opened without blocking; refused
// (vorn::Error) when it is not a regular file or larger than kMaxBytes.
[[nodiscard]] std::string readText(const std::string& path);

// Reads and parses the manifest at path: opened without blocking, refused
// when it is not a regular file or larger than kMaxBytes. Throws vorn::Error.
[[nodiscard]] Manifest read(const std::string& path);

// Whether the file at path begins as a manifest does (for programs that
// tell a manifest from a one-process index); reads at most a line.
[[nodiscard]] bool looksLikeManifest(const std::string& path);

// The shard file name of rank of ranks in generation, beside the manifest
// whose file name is manifest_name: NAME.R-of-P.gG.vorn.
[[nodiscard]] std::string shardName(const std::string& manifest_name, std::uint64_t generation, int rank,
                                    int ranks);

// Whether name is one shardName gives for manifest_name, rank and ranks in
// some generation (or the unnumbered NAME.R-of-P.vorn of version 1); the
// generation in *generation (0 for version 1).
[[nodiscard]] bool isShardName(const std::string& name, const std::string& manifest_name, int rank, int ranks,
                               std::uint64_t* generation);

}  // namespace vorn::manifest
