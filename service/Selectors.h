// Named values passed between the commands and the messaging service:
// attribute selectors, mailbox categories, item and entry classes.
#pragma once

#include <cstdint>

namespace postrix {

// Message attributes listed by EnumerateMessages.
constexpr uint32_t kSelectorRef = 76;         // MessageRef / EntryRef, 8 bytes
constexpr uint32_t kSelectorSender = 35;      // sender's name, text
constexpr uint32_t kSelectorSubject = 91;     // subject, text
constexpr uint32_t kSelectorDate = 19;        // date sent, MessageDate
constexpr uint32_t kSelectorReadState = 103;  // 16-bit, 1 means unread

// Mailbox categories, the filter selectors of EnumerateMessages.
constexpr uint32_t kCategoryInbox = 58;
constexpr uint32_t kCategoryDrafts = 23;
constexpr uint32_t kCategoryLog = 83;
constexpr uint32_t kCategoryFolder = 256;

// Item classes.
constexpr uint32_t kItemNote = 62;
constexpr uint32_t kItemAttachment = 6;
constexpr uint32_t kItemAppDefined = 4;

// Derived message kinds of CreateDerivedMessage.
constexpr uint32_t kDeriveReply = 77;
constexpr uint32_t kDeriveForward = 33;

// Address-book entry classes.
constexpr uint32_t kClassDirectoryEntry = 26;
constexpr uint32_t kClassMailingList = 38;

// Directory entry attributes.
constexpr uint32_t kSelectorName = 53;        // text
constexpr uint32_t kSelectorTaggedText = 1;   // TaggedText
constexpr uint32_t kSelectorComment = 14;     // text
constexpr uint32_t kSelectorEntryType = 257;  // 32-bit type code
constexpr uint32_t kSelectorPassword = 275;   // text, write only

// Directory entry type codes.
constexpr uint32_t kTypeLocalUser = 45;          // "L"
constexpr uint32_t kTypePostOffice = 273;        // "P"
constexpr uint32_t kTypeRemotePostOffice = 274;  // "p"

// Session attribute: the post office administrator's name, 256-byte text.
constexpr uint32_t kSessionAdministrator = 302;

// QueryCapability selectors.
constexpr uint32_t kCapabilityVersion = 106;  // 32-bit number
constexpr uint32_t kCapabilityText = 72;      // text of at most 16 bytes

}  // namespace postrix
