// Entry attributes as callers hand them over and ask for them: the
// AttributeDescriptor arrays of the address-book operations.
//
// Reading: the descriptors are checked whole before any row is written, so
// a refused call writes nothing; row i of a descriptor lies at its address
// plus i times its size, and texts are cut to fit the row, NUL-terminated.
// Supplying: a text is the address of a NUL-terminated string, whatever the
// descriptor's size; the type code is 4 bytes, the TaggedText a whole record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "service/Records.h"

namespace postrix {

// Which rows a book answers: directory entries have every attribute, a
// mailing list only its reference and name.
enum class EntryKind { kDirectoryEntry, kMailingList };

// The values of one row.
struct EntryValues {
  EntryRef ref = 0;
  std::string_view name;
  int32_t type = 0;
  uint32_t tagNumber = 0;
  std::string_view tagText;
  std::string_view comment;
};

// Throws ServiceError: kBadParam for descriptors missing or a null address,
// kInvalidSelector for a selector kind has not (the password included: it
// is never read back), kBufferTooSmall for a row too small for its value.
void checkReadable(EntryKind kind, uint32_t count, const AttributeDescriptor* descriptors);

// Writes values into row of every descriptor (checked by checkReadable).
void writeRow(uint32_t count, const AttributeDescriptor* descriptors, size_t row,
              const EntryValues& values);

// Attributes a caller supplies. Texts point into the caller's memory and are
// valid while the call lasts.
struct SuppliedAttributes {
  std::optional<std::string_view> name;
  std::optional<int32_t> type;
  bool hasTag = false;
  uint32_t tagNumber = 0;
  std::string_view tagText;
  std::optional<std::string_view> comment;
  std::optional<std::string_view> password;
};

// Reads the supplied descriptors. allowed lists the selectors the operation
// takes; any other is kInvalidSelector. Throws kBadParam for missing
// descriptors, null addresses, a type code or TaggedText smaller than its
// size and an empty name or password; kNameTooLong for a name of 1024 bytes
// or more, a comment of 256 or more, a TaggedText text without its NUL in
// 1024 bytes, a password over engine::kMaxPasswordBytes.
SuppliedAttributes readSupplied(uint32_t count, const AttributeDescriptor* descriptors,
                                std::initializer_list<uint32_t> allowed);

}  // namespace postrix
