// Texts cut into fixed buffers on character boundaries.
#include "postoffice/TextBuffers.h"

#include <cstring>

namespace postrix {

bool copyText(char* buffer, size_t capacity, std::string_view text) {
  if (capacity == 0) return text.empty();
  size_t length = utf8Prefix(text, capacity - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return length == text.size();
}

}  // namespace postrix
