// Copying texts into the fixed-size buffers callers of the seam hand over.
#pragma once

#include <cstddef>
#include <string_view>

#include "postoffice/engine/Text.h"

namespace postrix {

using engine::utf8Prefix;

// Writes text and a terminating NUL into buffer of capacity bytes, cut on a
// character boundary if it does not fit. Answers whether it fitted whole.
// Writes nothing when capacity is 0.
bool copyText(char* buffer, size_t capacity, std::string_view text);

}  // namespace postrix
