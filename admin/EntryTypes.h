// The directory's entry types: the one-letter names by which scripts select
// them in listings and choose them when adding an entry.
//
//   "L" 45 local user     "a" 258     "R" 259     "r" 260
//   "P" 273 post office   "p" 274 remote post office
//
// Letters are case-sensitive.
#pragma once

#include <cstdint>

namespace postrix {

// Stores the type code of letter in *code and answers true when letter is
// one of the six type letters; answers false for any other character, NUL
// included, and leaves *code unchanged.
bool entryTypeCode(char letter, uint32_t* code);

// The one-character text naming code, or "?" for a code without a letter.
// The text is static.
const char* entryTypeLetter(uint32_t code);

}  // namespace postrix
