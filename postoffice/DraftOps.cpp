// Operations on drafts: creating new mail, replies and forwards, setting
// their subject, recipients and items, and sending them.
//
// A draft is held in memory by its handle. Recipients are looked up when
// they are set, so a wrong name fails at that step; a mailing list is
// expanded into its members only inside the send's transaction, so a send
// reaches the list as it stands when it commits. Attachment files are opened
// and checked when they are set. Sending is one transaction: every recipient
// gets the message or none does, and on failure the draft stays open with
// nothing stored.
#include <cstring>
#include <string>
#include <string_view>

#include "postoffice/MessageObjects.h"
#include "postoffice/PostOfficeService.h"
#include "service/Selectors.h"

namespace postrix {
namespace {

// Texts of an item that must fit the fields of an ItemRecord.
constexpr size_t kMaxTypeNameBytes = sizeof(ItemRecord::typeName) - 1;
constexpr size_t kMaxItemNameBytes = sizeof(ItemRecord::itemName) - 1;

}  // namespace

StatusCode PostOfficeService::CreateMessage(Handle session, const char* type, Handle* draft) {
  return run([&] {
    // The send checks its sender again as it commits: a directory mark read
    // a moment ago will do here.
    auto& sender = handles_.get<SessionObject>(session);
    sender.session().checkUser(sender.session().postOffice().recentDirectoryMark());
    if (!type || !draft || std::strcmp(type, "PO_MAIL") != 0) return kBadParam;
    *draft = handles_.add(std::make_unique<DraftObject>(session, engine::Draft(sender.session())));
    return kSuccess;
  });
}

StatusCode PostOfficeService::CreateDerivedMessage(Handle message, uint32_t kind, uint32_t /*flag*/,
                                                   Handle* draft) {
  return run([&] {
    auto& original = handles_.get<MessageObject>(message);
    sessionOf(original);
    if (!draft || (kind != kDeriveReply && kind != kDeriveForward)) return kBadParam;
    engine::Draft derived = kind == kDeriveReply ? engine::Draft::replyTo(original.message())
                                                 : engine::Draft::forwardOf(original.message());
    *draft = handles_.add(std::make_unique<DraftObject>(original.session(), std::move(derived)));
    return kSuccess;
  });
}

StatusCode PostOfficeService::SetMessageHeader(Handle draftHandle, uint32_t selector, uint32_t size,
                                               const void* value) {
  return run([&] {
    auto& draft = handles_.get<DraftObject>(draftHandle);
    // Composed in memory: its sender is checked when it is sent, in the
    // send's transaction (here a check would be a query on PostgreSQL).
    handles_.get<SessionObject>(draft.session());
    if (selector != kSelectorSubject) return kInvalidSelector;
    if (size > 0 && !value) return kBadParam;
    // size bytes, or fewer when a NUL ends the text before.
    const char* text = static_cast<const char*>(value);
    draft.draft().setSubject(std::string(text ? text : "", text ? strnlen(text, size) : 0));
    return kSuccess;
  });
}

StatusCode PostOfficeService::SetMessageRecipient(Handle draftHandle, uint32_t /*kind*/,
                                                  const RecipientRecord* recipient) {
  return run([&] {
    auto& draft = handles_.get<DraftObject>(draftHandle);
    if (!recipient) return kBadParam;
    size_t length = strnlen(recipient->name, sizeof recipient->name);
    if (length == sizeof recipient->name) return kNameTooLong;
    if (length == 0) return kBadParam;
    // The engine checks the session in the snapshot of its lookups.
    draft.draft().addRecipient(std::string(recipient->name, length));
    return kSuccess;
  });
}

StatusCode PostOfficeService::SetMessageItem(Handle draftHandle, uint32_t itemClass,
                                             const char* typeName, uint32_t /*flag*/,
                                             const char* itemName, const ItemDataDescriptor* data) {
  return run([&] {
    auto& draft = handles_.get<DraftObject>(draftHandle);
    // As for the subject: the sender is checked when the draft is sent.
    handles_.get<SessionObject>(draft.session());
    if (!data || (data->data == nullptr) == (data->fileName == nullptr)) return kBadParam;
    std::string_view type = typeName ? typeName : "";
    std::string_view name = itemName ? itemName : "";
    if (type.size() > kMaxTypeNameBytes || name.size() > kMaxItemNameBytes) return kNameTooLong;
    if (data->fileName) {
      draft.draft().attachFile(itemClass, type, name, data->fileName);
    } else {
      draft.draft().addItem(itemClass, type, name,
                            std::string_view(static_cast<const char*>(data->data), data->size));
    }
    return kSuccess;
  });
}

StatusCode PostOfficeService::SendMessage(Handle draftHandle, uint32_t /*zero1*/,
                                          uint32_t /*zero2*/) {
  return run([&] {
    auto& draft = handles_.get<DraftObject>(draftHandle);
    // The engine checks the sender inside the send's transaction.
    draft.draft().send();
    handles_.close(draftHandle);
    return kSuccess;
  });
}

}  // namespace postrix
