// markup.h: the text helpers the SVG plots and the HTML report share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

// printf-style formatting into a string.
inline std::string format(const char* pattern, auto... args) {
    const int length = std::snprintf(nullptr, 0, pattern, args...);
    std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

// text with the characters that XML and HTML give a meaning escaped, fit for
// an element's content or a quoted attribute.
inline std::string markupText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}
