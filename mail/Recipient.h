// Filling the RecipientRecord by which prx_MsgSend and prx_MsgForward name a
// recipient to the service.
#pragma once

#include <cstddef>
#include <cstring>

#include "service/Records.h"

namespace postrix {

// Writes kind 101, nameKind 55 and name into record, the name field padded
// with zeros; the reserved bytes are left as they are. Answers false, and
// writes nothing, when name does not fit the field with its terminator.
inline bool fillRecipient(RecipientRecord* record, const char* name) {
  const size_t length = std::strlen(name);
  if (length >= sizeof record->name) return false;
  record->kind = 101;
  record->nameKind = 55;
  std::memcpy(record->name, name, length);
  std::memset(record->name + length, 0, sizeof record->name - length);
  return true;
}

}  // namespace postrix
