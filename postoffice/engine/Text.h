// Cutting texts on UTF-8 character boundaries.
#pragma once

#include <cstddef>
#include <string_view>

namespace postrix::engine {

// The length of the longest prefix of text of at most maxBytes bytes that
// does not end inside a UTF-8 character. Bytes that are not UTF-8 are cut
// where they stand.
size_t utf8Prefix(std::string_view text, size_t maxBytes);

}  // namespace postrix::engine
