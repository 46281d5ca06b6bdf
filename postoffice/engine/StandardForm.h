// The standard form of a stored message: composing it (at send time, and
// once for the contents an upgrade brought along) and rendering it. Part of
// the engine, used by Draft, Message and PostOffice; message/ does the mail
// work.
//
// Which part of the standard message an item is: the text items (a text
// type name, as the commands count them: PO_TEXT, PO_UNWRAPPED_TEXT or
// PO_RTF, letter case aside) make the one text part, their contents in
// order, each converted from Tcl's form (message::utf8FromTcl), with an
// empty line between two; every other item is an attachment, in order, with its
// name (converted alike), its size and the media type its name gives.
// The rule reads only what a content's items record, which never changes,
// so rendering finds the same parts that composing planned.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/Compose.h"
#include "message/Streams.h"
#include "postoffice/engine/Types.h"

namespace postrix::store {
class Store;
}  // namespace postrix::store

namespace postrix::engine {

// The domain mail is written with when a post office has none recorded
// (one upgraded on a host whose name is no domain): RFC 2606 keeps
// ".invalid" from ever being a real domain, so no reader mistakes it.
inline constexpr std::string_view kFallbackMailDomain = "localhost.invalid";

// The post office's mail domain, or kFallbackMailDomain. In a transaction.
std::string mailDomainOrFallback(store::Store& store);

// The address that mail names holder by, on domain: its primary address, or
// where it has none (an entry removed since, an older post office) the one
// its name derives to. holder {0, 0} (a sender unknown) derives from name.
std::string writtenAddress(store::Store& store, const AddressHolder& holder, std::string_view name,
                           const std::string& domain);

// The sender's zone at time: the process's local time zone as an offset
// east of UTC, in minutes.
int localUtcOffsetMinutes(int64_t time);

// Whether an item is one of the text items of its message.
bool isTextItem(std::string_view typeName);

// Adds a text item's bytes (Tcl's form) to the text part being made of a
// message's text items, first the first of them.
void appendTextItem(std::string& text, bool first, std::string_view bytes);

// Composes a standard form from its parts: the text (made by
// appendTextItem), the attachments in order (UTF-8 names and sizes) and
// fields, as composeStandardForm below does from what a content stores.
// Throws EngineError(kBadParam) when the message cannot be written.
StandardForm composeStandardForm(const std::string& text,
                                 const std::vector<message::AttachmentInfo>& attachments,
                                 const message::HeaderFields& fields);

// The same, through composer (which keeps the fields that recur).
StandardForm composeStandardForm(message::Composer& composer, const std::string& text,
                                 const std::vector<message::AttachmentInfo>& attachments,
                                 const message::HeaderFields& fields);

// Composes the standard form of content contentId from what it stores
// (its items and their bytes) and fields: the Message-ID, date, addresses,
// subject and threading, all UTF-8 already. In the caller's transaction.
StandardForm composeStandardForm(store::Store& store, int64_t contentId,
                                 const message::HeaderFields& fields);

// Writes content contentId in its standard form to sink, streaming each
// attachment from the store. Reads the form and opens the contents in one
// read transaction, renders after it. Throws EngineError: kInvalidMessage
// when the content is gone, kReadFailure when it has no standard form or
// its stored bytes no longer render to it; and what the sink throws.
void renderStandardForm(store::Store& store, int64_t contentId, message::ByteSink& sink);

// Writes a message of a batch (MailStore::messageBatch) in its standard
// form to sink, from the items and bytes the batch read, through the same
// rendering as renderStandardForm: the same bytes. Call it in the read
// transaction that read the batch; items kept apart (blobs) are opened
// then, and a message whose items the batch left out is read as
// renderStandardForm reads it. Throws as renderStandardForm.
void renderBatchedForm(store::Store& store, const BatchedMessage& message, message::ByteSink& sink);

// The parts of content contentId's standard form, for reading it at
// offsets (message::RenderedReader): its skeleton, the text part's raw
// bytes, and a source and the size of each attachment, which stay readable
// after the transaction. In the caller's read transaction. Throws as
// renderStandardForm.
struct StandardParts {
  message::MessageSkeleton skeleton;
  std::string text;
  std::vector<std::unique_ptr<message::PartSource>> attachments;
  std::vector<uint64_t> attachmentSizes;
};
StandardParts standardParts(store::Store& store, int64_t contentId);
// The same, with its skeleton and its items (MailStore::items) already read.
StandardParts standardParts(store::Store& store, int64_t contentId,
                            message::MessageSkeleton skeleton,
                            const std::vector<StoredItem>& items);

// Gives every content that has no standard form yet its own (Message-ID
// "<contentId.postOfficeId@domain>", its stored date in the local zone, its
// sender with the address the sender has now or one derived from its
// name, its subject), in one write transaction. Answers how many it gave.
size_t giveMissingStandardForms(store::Store& store);

// The check's rules of standard forms, one line per problem: every content
// has one, and its stored size is that of its skeleton.
std::vector<std::string> standardFormProblems(store::Store& store);

}  // namespace postrix::engine
