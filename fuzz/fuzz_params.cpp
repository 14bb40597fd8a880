// fuzz_params: vorn::Params::fromString on arbitrary text. Every input is
// read or refused with a vorn::Error of one sentence; whatever reads writes
// back (toString) as text that reads to the same settings.
#include <vorn/error.h>
#include <vorn/params.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vorn::Params params;
    try {
        params = vorn::Params::fromString(text);
    } catch (const vorn::Error& error) {
        const std::string message = error.what();
        FUZZ_CHECK(!message.empty() && message.back() == '.');
        FUZZ_CHECK(message.find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(params.family != vorn::Family::kAuto);
    const std::string written = params.toString();
    vorn::Params again;
    try {
        again = vorn::Params::fromString(written);
    } catch (const vorn::Error&) {
        FUZZ_CHECK(false && "toString wrote text that fromString refuses");
    }
    FUZZ_CHECK(again == params);
    FUZZ_CHECK(again.toString() == written);
    return 0;
}
