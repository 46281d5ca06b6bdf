// Overwriting buffers that held credentials before they are let go, so no
// password outlives its use in freed memory.
#pragma once

#include <string>

namespace postrix::smtp {

inline void wipe(std::string& text) {
  volatile char* bytes = text.data();
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

}  // namespace postrix::smtp
