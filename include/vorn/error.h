// error.h: the one exception type of the vorn library. Its message is one
// sentence naming what was wrong and where.
#pragma once

#include <stdexcept>

namespace vorn {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vorn
