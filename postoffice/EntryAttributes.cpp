// Checking, reading and writing the attribute descriptors of address books.
#include "postoffice/EntryAttributes.h"

#include <algorithm>
#include <cstring>

#include "postoffice/ServiceError.h"
#include "postoffice/TextBuffers.h"
#include "postoffice/engine/Types.h"
#include "service/Selectors.h"

namespace postrix {
namespace {

char* rowAddress(const AttributeDescriptor& descriptor, size_t row) {
  return static_cast<char*>(descriptor.address) + row * descriptor.size;
}

// The text at address, refused when longer than maxBytes.
std::string_view suppliedText(const void* address, size_t maxBytes, const char* what) {
  const char* text = static_cast<const char*>(address);
  size_t length = strnlen(text, maxBytes + 1);
  if (length > maxBytes) {
    throw ServiceError(
        kNameTooLong, std::string(what) + " is longer than " + std::to_string(maxBytes) + " bytes");
  }
  return {text, length};
}

}  // namespace

void checkReadable(EntryKind kind, uint32_t count, const AttributeDescriptor* descriptors) {
  if (count > 0 && !descriptors) throw ServiceError(kBadParam, "no attribute descriptors");
  for (uint32_t i = 0; i < count; ++i) {
    const AttributeDescriptor& descriptor = descriptors[i];
    uint32_t least = 0;
    switch (descriptor.selector) {
      case kSelectorRef:
        least = sizeof(EntryRef);
        break;
      case kSelectorName:
        least = 1;
        break;
      case kSelectorTaggedText:
        least = offsetof(TaggedText, text) + 1;
        break;
      case kSelectorComment:
        least = 1;
        break;
      case kSelectorEntryType:
        least = sizeof(int32_t);
        break;
      default:
        throw ServiceError(kInvalidSelector,
                           "attribute " + std::to_string(descriptor.selector) + " cannot be read");
    }
    bool listHasIt = descriptor.selector == kSelectorRef || descriptor.selector == kSelectorName;
    if (kind == EntryKind::kMailingList && !listHasIt) {
      throw ServiceError(kInvalidSelector,
                         "a mailing list has no attribute " + std::to_string(descriptor.selector));
    }
    if (!descriptor.address) throw ServiceError(kBadParam, "attribute buffer is null");
    if (descriptor.size < least) throw ServiceError(kBufferTooSmall, "attribute buffer too small");
  }
}

void writeRow(uint32_t count, const AttributeDescriptor* descriptors, size_t row,
              const EntryValues& values) {
  for (uint32_t i = 0; i < count; ++i) {
    const AttributeDescriptor& descriptor = descriptors[i];
    char* at = rowAddress(descriptor, row);
    switch (descriptor.selector) {
      case kSelectorRef:
        std::memcpy(at, &values.ref, sizeof values.ref);
        break;
      case kSelectorName:
        copyText(at, descriptor.size, values.name);
        break;
      case kSelectorTaggedText: {
        std::memcpy(at, &values.tagNumber, sizeof values.tagNumber);
        size_t room = std::min<size_t>(descriptor.size - offsetof(TaggedText, text),
                                       sizeof(TaggedText::text));
        copyText(at + offsetof(TaggedText, text), room, values.tagText);
        break;
      }
      case kSelectorComment:
        copyText(at, descriptor.size, values.comment);
        break;
      case kSelectorEntryType:
        std::memcpy(at, &values.type, sizeof values.type);
        break;
    }
  }
}

SuppliedAttributes readSupplied(uint32_t count, const AttributeDescriptor* descriptors,
                                std::initializer_list<uint32_t> allowed) {
  if (count == 0 || !descriptors) throw ServiceError(kBadParam, "no attributes supplied");
  SuppliedAttributes supplied;
  for (uint32_t i = 0; i < count; ++i) {
    const AttributeDescriptor& descriptor = descriptors[i];
    if (std::find(allowed.begin(), allowed.end(), descriptor.selector) == allowed.end()) {
      throw ServiceError(kInvalidSelector,
                         "attribute " + std::to_string(descriptor.selector) + " cannot be set");
    }
    if (!descriptor.address) throw ServiceError(kBadParam, "attribute value is null");
    switch (descriptor.selector) {
      case kSelectorName:
        supplied.name = suppliedText(descriptor.address, engine::kMaxEntryNameBytes, "the name");
        if (supplied.name->empty()) throw ServiceError(kBadParam, "the name is empty");
        break;
      case kSelectorEntryType: {
        if (descriptor.size < sizeof(int32_t)) throw ServiceError(kBadParam, "type code too small");
        int32_t type;
        std::memcpy(&type, descriptor.address, sizeof type);
        supplied.type = type;
        break;
      }
      case kSelectorTaggedText: {
        if (descriptor.size < sizeof(TaggedText)) {
          throw ServiceError(kBadParam, "TaggedText record too small");
        }
        const char* record = static_cast<const char*>(descriptor.address);
        std::memcpy(&supplied.tagNumber, record, sizeof supplied.tagNumber);
        supplied.tagText = suppliedText(record + offsetof(TaggedText, text),
                                        sizeof(TaggedText::text) - 1, "the address text");
        supplied.hasTag = true;
        break;
      }
      case kSelectorComment:
        supplied.comment =
            suppliedText(descriptor.address, engine::kMaxCommentBytes, "the comment");
        break;
      case kSelectorPassword:
        supplied.password =
            suppliedText(descriptor.address, engine::kMaxPasswordBytes, "the password");
        if (supplied.password->empty()) throw ServiceError(kBadParam, "the password is empty");
        break;
    }
  }
  return supplied;
}

}  // namespace postrix
