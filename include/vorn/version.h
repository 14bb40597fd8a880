// version.h: the version of the vorn library, for programs that link it.
#pragma once

#define VORN_VERSION_MAJOR 0
#define VORN_VERSION_MINOR 2
#define VORN_VERSION_PATCH 0

namespace vorn {

// "major.minor.patch" of the headers a program was compiled with.
inline constexpr const char* kVersion = "0.2.0";

// The same string for the library the program runs with.
[[nodiscard]] const char* version() noexcept;

}  // namespace vorn
