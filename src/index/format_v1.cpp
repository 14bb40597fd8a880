// format_v1.cpp: the common section of format version 1, as the library
// wrote it before each family had its own (docs/index-format.md).
#include "format_v1.h"

#include <string>

namespace vorn {

namespace {

constexpr std::uint32_t kParamsTag = persist::tag("PARM");
constexpr std::uint8_t kPlacementRobust = 1;  // the one placement byte a robust index added

}  // namespace

Params readVersion1Params(const persist::Reader& in, SavedCounts* counts) {
    persist::Section head = in.section(0, kParamsTag);
    Params params;
    params.r = head.f32();
    params.w = head.f32();
    params.k = head.i32();
    params.l = head.i32();
    params.size = head.i32();
    params.dimension = head.i32();
    params.offset = head.i32();
    params.max_steps = head.i32();
    params.p = head.f32();
    const std::int32_t lsh_type = head.i32();
    if (lsh_type < 0 || lsh_type > 2) head.fail("lsh_type is " + std::to_string(lsh_type) + ", none of 0, 1 and 2");
    params.lsh_type = static_cast<LshType>(lsh_type);
    const std::uint8_t optimize = head.u8();
    if (optimize > 1) head.fail("optimize_kickout is " + std::to_string(optimize) + ", neither 0 nor 1");
    params.optimize_kickout = optimize == 1;
    params.seed = head.u32();
    const std::uint32_t number = head.u32();
    // Version 1 knew the first two families only.
    const FamilyEntry* family = number <= 1 ? familyOfFileNumber(number) : nullptr;
    if (family == nullptr) {
        head.fail("it names position family " + std::to_string(number) + ", which this library does not know");
    }
    params.family = family->family;
    params.cells = head.i32();
    params.train_sample = head.i32();
    params.train_iterations = head.i32();
    params.load = head.f32();
    counts->live = head.u64();
    counts->items = head.u64();
    counts->free = head.u64();
    // After the counts: a placement byte, then a metric byte (1 ip, 2
    // cosine), each written only when needed: a robust placement wrote its
    // byte, a metric other than l2 both (placement 0 for any). A file
    // without the metric byte is of metric l2.
    params.placement = Placement::kAny;
    params.metric = Metric::kL2;
    if (head.remaining() > 0) {
        const std::uint8_t placement = head.u8();
        if (placement > kPlacementRobust || (placement == 0 && head.remaining() == 0)) {
            head.fail("it names placement " + std::to_string(placement) + ", which this library does not know");
        }
        params.placement = placement == kPlacementRobust ? Placement::kRobust : Placement::kAny;
    }
    if (head.remaining() > 0) {
        const std::uint8_t metric = head.u8();
        if (metric != static_cast<std::uint8_t>(Metric::kIp) && metric != static_cast<std::uint8_t>(Metric::kCosine)) {
            head.fail("it names metric " + std::to_string(metric) + ", which this library does not know");
        }
        params.metric = static_cast<Metric>(metric);
    }
    head.finish();
    counts->first_section = 1;
    return params;
}

}  // namespace vorn
