// UTF-8 aware cuts of texts.
#include "postoffice/engine/Text.h"

namespace postrix::engine {

size_t utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  auto continuation = [&](size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  // Step back over continuation bytes (10xxxxxx) to the start of the
  // character the cut would split; a character has at most 3 of them, so
  // bytes that are not UTF-8 are cut where they stand.
  size_t cut = maxBytes;
  for (int steps = 0; steps < 3 && cut > 0 && continuation(cut); ++steps) --cut;
  return continuation(cut) ? maxBytes : cut;
}

}  // namespace postrix::engine
