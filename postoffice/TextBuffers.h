// Copying texts into the fixed-size buffers callers hand the engine.
#pragma once

#include <cstddef>
#include <string_view>

namespace postrix {

// The length of the longest prefix of text of at most maxBytes bytes that
// does not end inside a UTF-8 character.
size_t utf8Prefix(std::string_view text, size_t maxBytes);

// Writes text and a terminating NUL into buffer of capacity bytes, cut on a
// character boundary if it does not fit. Answers whether it fitted whole.
// Writes nothing when capacity is 0.
bool copyText(char* buffer, size_t capacity, std::string_view text);

}  // namespace postrix
