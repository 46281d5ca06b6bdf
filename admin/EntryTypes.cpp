// The table of directory entry types and its two lookups.
#include "admin/EntryTypes.h"

#include "service/Selectors.h"

namespace postrix {

namespace {

struct EntryType {
  char letter;
  // Repeats letter as a NUL-terminated literal, so entryTypeLetter can return a pointer without
  // needing a buffer.
  const char* text;
  uint32_t code;
};

// Both lookups stop at the first match, so a repeated letter or code would hide the later row.
const EntryType kEntryTypes[] = {
    {'L', "L", kTypeLocalUser},
    {'a', "a", 258},
    {'R', "R", 259},
    {'r', "r", 260},
    {'P', "P", kTypePostOffice},
    {'p', "p", kTypeRemotePostOffice},
};

}  // namespace

bool entryTypeCode(char letter, uint32_t* code) {
  for (const EntryType& type : kEntryTypes) {
    if (type.letter == letter) {
      *code = type.code;
      return true;
    }
  }
  return false;
}

const char* entryTypeLetter(uint32_t code) {
  for (const EntryType& type : kEntryTypes) {
    if (type.code == code) return type.text;
  }
  // A code outside the table still yields text, so a listed entry keeps its four elements.
  return "?";
}

}  // namespace postrix
