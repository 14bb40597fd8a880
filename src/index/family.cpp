// family.cpp: what every position family shares, and the table of the
// families: the one place that names them all.
#include "family.h"

#include <algorithm>
#include <string>

#include "cells_family.h"
#include "flat_family.h"
#include "lsh_family.h"

namespace vorn {

PositionFamily::PositionFamily(const Params& params, bool part_norms)
    : params_(params), items_(static_cast<std::size_t>(params.dimension), part_norms),
      ranker_(static_cast<std::size_t>(params.dimension), params.metric) {}

void PositionFamily::reserve(std::size_t) {}

void PositionFamily::train(std::size_t, const float*, ThreadPool&, int) {}

void PositionFamily::trainWith(std::span<const float>, std::size_t, const float*, ThreadPool&, int) {}

std::unique_ptr<QueryScratch> PositionFamily::makeScratch() const { return std::make_unique<QueryScratch>(); }

namespace {

// The file numbers are those of the common section; a new family takes the
// next one and keeps it.
constexpr FamilyEntry kFamilies[] = {
    {.family = Family::kLsh, .name = "lsh", .file_number = 0, .params_tag = kLshParamsTag,
     .write_params = writeLshParams, .read_params = readLshParams, .make = makeLshFamily, .load = loadLshFamily},
    {.family = Family::kCells, .name = "cells", .file_number = 1, .params_tag = kCellsParamsTag,
     .write_params = writeCellsParams, .read_params = readCellsParams, .make = makeCellsFamily,
     .load = loadCellsFamily},
    {.family = Family::kFlat, .name = "flat", .file_number = 2, .params_tag = 0, .write_params = nullptr,
     .read_params = nullptr, .make = makeFlatFamily, .load = loadFlatFamily},
};

}  // namespace

std::span<const FamilyEntry> familyTable() { return kFamilies; }

const FamilyEntry& familyEntry(Family family) {
    for (const FamilyEntry& entry : kFamilies) {
        if (entry.family == family) return entry;
    }
    throw Error("position family " + std::to_string(static_cast<int>(family)) + " is not one this library knows.");
}

const FamilyEntry* familyOfFileNumber(std::uint32_t number) {
    for (const FamilyEntry& entry : kFamilies) {
        if (entry.file_number == number) return &entry;
    }
    return nullptr;
}

}  // namespace vorn
