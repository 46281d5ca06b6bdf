// Name keys by ICU's simple case folding.
#include "postoffice/engine/Names.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace postrix::engine {
namespace {

// The surrogate that three bytes at s encode (ED A0..BF 80..BF), or 0.
UChar surrogateAt(const uint8_t* s) {
  if (s[0] != 0xED || (s[1] & 0xE0) != 0xA0 || (s[2] & 0xC0) != 0x80) return 0;
  return static_cast<UChar>(0xD000 | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
}

}  // namespace

std::string foldName(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const size_t length = name.size();
  size_t i = 0;
  while (i < length) {
    const size_t start = i;
    UChar32 c = -1;
    if (length - i >= 6) {
      UChar lead = surrogateAt(s + i);
      UChar trail = lead ? surrogateAt(s + i + 3) : 0;
      if (U16_IS_LEAD(lead) && U16_IS_TRAIL(trail)) {
        c = U16_GET_SUPPLEMENTARY(lead, trail);
        i += 6;
      }
    }
    if (c < 0) {
      // U8_NEXT counts in int32_t: step through at most 4 bytes at a time.
      const uint8_t* here = s + i;
      const int32_t window = static_cast<int32_t>(length - i < 4 ? length - i : 4);
      int32_t used = 0;
      U8_NEXT(here, used, window, c);
      i += static_cast<size_t>(used);
    }
    if (c < 0) {
      // Not well-formed: the bytes U8_NEXT stepped over stay as they are.
      key.append(name.substr(start, i - start));
      continue;
    }
    uint8_t folded[U8_MAX_LENGTH];
    int32_t size = 0;
    U8_APPEND_UNSAFE(folded, size, u_foldCase(c, U_FOLD_CASE_DEFAULT));
    key.append(reinterpret_cast<const char*>(folded), static_cast<size_t>(size));
  }
  return key;
}

}  // namespace postrix::engine
