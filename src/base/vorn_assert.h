// vorn_assert.h: the assertions of every unit. They are behaviour, not a
// debugging aid: no build defines NDEBUG, and the message names only the
// function, as __func__ does, never its full signature.
#pragma once

#include <cassert>

// Aborts like assert, naming the function as __func__ does.
#define VORN_ASSERT(expr) \
    (static_cast<bool>(expr) ? void(0) : __assert_fail(#expr, __FILE__, __LINE__, __func__))

// Aborts like VORN_ASSERT with the given text in place of the expression.
#define VORN_ASSERT_TEXT(expr, text) \
    (static_cast<bool>(expr) ? void(0) : __assert_fail(text, __FILE__, __LINE__, __func__))
