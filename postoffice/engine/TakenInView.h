// What the engine keeps of a message taken in (engine/TakeIn.h) and how it
// shows it to the commands. Part of the engine, used by TakeIn, Mailbox,
// Draft and StandardForm; message/ does the mail work.
//
// A taken-in content stores one item, its exact bytes (type
// kTakenInItemType). The commands see instead its view items: the text item
// (class kItemClassNote, type "PO_TEXT", no name) when the message has a
// text, then one attachment item (class kItemClassAttachment, no type) per
// attachment of message::viewMessage, named by its safe file name. Their
// sizes are the decoded sizes, measured once at intake and kept with the
// content (encodeView), so that opening a message decodes nothing; each is
// decoded from the stored bytes when it is read, in chunks: an attachment
// as its transfer encoding gives it (message::TextConversion::kAsStored),
// the text as UTF-8 in Tcl's form (message::tclFromUtf8).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/Intake.h"
#include "message/View.h"
#include "postoffice/engine/Types.h"

namespace postrix::store {
class ContentSource;
class Store;
}  // namespace postrix::store

namespace postrix::engine {

// The item classes the commands know (the seam's kItemNote, kItemAttachment).
inline constexpr uint32_t kItemClassNote = 62;
inline constexpr uint32_t kItemClassAttachment = 6;
// The type of the one stored item of a taken-in content, its bytes.
inline constexpr std::string_view kTakenInItemType = "message/rfc822";
// The text item's type.
inline constexpr std::string_view kTextItemType = "PO_TEXT";

// One item of the view.
struct ViewItem {
  uint32_t itemClass = 0;
  std::string typeName;
  std::string name;
  uint64_t size = 0;                  // decoded
  uint32_t part = message::kNoIndex;  // the attachment's part; kNoIndex: the text
  bool operator==(const ViewItem&) const = default;
};

// The view items as stored beside the content, and back. decodeView throws
// EngineError(kReadFailure) for bytes encodeView did not write.
std::string encodeView(const std::vector<ViewItem>& items);
std::vector<ViewItem> decodeView(std::string_view stored);

// A message taken in, as opened: its part map, view and stored bytes.
struct TakenInMessage {
  message::PartMap map;
  message::MessageView view;
  std::vector<ViewItem> items;
  StoredItem bytes;  // the one stored item
  int64_t receivedAt = 0;
};

// The view of content contentId if it was taken in, else null. In the
// caller's transaction. Throws kReadFailure when what it keeps is damaged.
std::shared_ptr<const TakenInMessage> loadTakenIn(store::Store& store, int64_t contentId);

// The view items of a parsed message with their decoded sizes, decoded once
// from bytes.
std::vector<ViewItem> makeView(const message::PartMap& map, const message::MessageView& view,
                               message::PartSource& bytes);

// Reads view item index of message, decoded from bytes (its stored bytes),
// in chunks. Reads must go forward (a read at an earlier offset decodes
// again from the start).
std::unique_ptr<store::ContentSource> openViewItem(std::shared_ptr<const TakenInMessage> message,
                                                   size_t index,
                                                   std::unique_ptr<store::ContentSource> bytes);

// message::PartSource over a stored content.
class StoredPartSource final : public message::PartSource {
 public:
  explicit StoredPartSource(store::ContentSource& source) : source_(source) {}
  size_t read(uint64_t offset, void* buffer, size_t size) override;

 private:
  store::ContentSource& source_;
};

}  // namespace postrix::engine
