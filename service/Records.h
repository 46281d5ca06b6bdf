// The record layouts shared by the commands and the messaging service.
//
// Records without pointers keep their wire sizes and offsets exactly; the
// static_asserts below hold them there. Records that carry an address use a
// native pointer, so on a 64-bit host they are wider than on a 32-bit one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace postrix {

// Opaque 32-bit handle of a session, container, message or address book.
using Handle = uint32_t;

// 8-byte message reference: low 32 bits the message id, high 32 bits 0.
using MessageRef = uint64_t;

// 8-byte reference of a directory or mailing-list entry; 0 names by text.
using EntryRef = uint64_t;

// 8-byte reference of one item of a message.
using ItemRef = uint64_t;

// 8-byte paging position: zeroed by the caller before the first call of a
// listing, then changed only by the service.
using Position = uint64_t;

inline constexpr MessageRef messageRef(uint32_t id) { return id; }
inline constexpr uint32_t messageId(MessageRef ref) {
  return static_cast<uint32_t>(ref & 0xFFFFFFFFu);
}

// Asks for, or hands over, one attribute value. When rows come back, row i
// lies at address + i * size. A text handed to the service this way is the
// address of a NUL-terminated string with size 4, whatever its length.
struct AttributeDescriptor {
  uint32_t selector;
  uint32_t size;
  void* address;
};

// A directory entry, list member or the entity a session is signed on as.
struct EntityRecord {
  uint32_t number;
  char text[256];
  char name[1024];  // NUL-terminated
};
static_assert(sizeof(EntityRecord) == 1284);
static_assert(offsetof(EntityRecord, text) == 4);
static_assert(offsetof(EntityRecord, name) == 260);

// One item of a message, as EnumerateMessageItems lists it.
struct ItemRecord {
  uint32_t itemClass;
  char typeName[64];   // NUL-terminated, such as "PO_TEXT"
  char itemName[512];  // NUL-terminated, may be empty
  uint32_t size;       // bytes of content
  ItemRef itemRef;
};
static_assert(sizeof(ItemRecord) == 592);
static_assert(offsetof(ItemRecord, typeName) == 4);
static_assert(offsetof(ItemRecord, itemName) == 68);
static_assert(offsetof(ItemRecord, size) == 580);
static_assert(offsetof(ItemRecord, itemRef) == 584);

// Names one recipient of a message.
struct RecipientRecord {
  uint32_t kind;  // always 101
  char reserved[1284];
  uint32_t nameKind;  // always 55
  char name[1024];    // NUL-terminated
};
static_assert(sizeof(RecipientRecord) == 2316);
static_assert(offsetof(RecipientRecord, reserved) == 4);
static_assert(offsetof(RecipientRecord, nameKind) == 1288);
static_assert(offsetof(RecipientRecord, name) == 1292);

// Where an item's bytes come from (SetMessageItem) or go to (GetMessageItem).
// Exactly one of data and fileName is set.
struct ItemDataDescriptor {
  uint32_t size;  // bytes at data when supplied; buffer capacity when fetched
  void* data;
  uint32_t reserved;  // always 0
  const char* fileName;
};

// A message date: word 1 holds year (bits 16-31), month (8-15), day (0-7);
// word 2 hour (24-31), minute (16-23), second (8-15). Word 1 0xFFFFFFFF
// marks a message without a date. Word 0 and the low byte of word 2 are
// not used.
struct MessageDate {
  uint32_t word0;
  uint32_t word1;
  uint32_t word2;
};
static_assert(sizeof(MessageDate) == 12);

constexpr uint32_t kNoDate = 0xFFFFFFFFu;

// Attribute 1 of a directory entry: a number and a text.
struct TaggedText {
  uint32_t number;
  char text[1024];  // NUL-terminated
};
static_assert(sizeof(TaggedText) == 1028);
static_assert(offsetof(TaggedText, text) == 4);

}  // namespace postrix
