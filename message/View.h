// What the Tcl commands show of a message taken in: its sender, subject,
// text item and attachments, a pure function of the part map (Intake.h)
// and, for the text, of the stored bytes.
//
//   message::MessageView view = message::viewMessage(map);
//   view.sender        // "Jane Roe <jane@example.org>", or the address alone
//   std::string text = message::viewText(map, view, blob);
//   for (const message::AttachmentView& a : view.attachments)
//     message::PartReader(map, a.part, blob).copyTo(file);   // a.fileName is safe to save
//
// The text item is the first text/plain part that is not an attachment
// (in multipart/alternative the plain one), outside attached messages,
// decoded to UTF-8. A message without one that has a text/html part gets
// a plain text made from the HTML (libxml2's HTML parser: block elements
// become line breaks, scripts and styles are dropped, entities decoded);
// the HTML stays an attachment. Failing both, a multipart without parts
// shows its preamble; a message kept whole (PartMap::parsed false) shows
// its bytes when they are text. Every other leaf part and every attached
// message/rfc822 (whole, with the parts inside it) is an attachment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/Intake.h"
#include "message/Streams.h"

namespace postrix::message {

enum class TextOrigin : uint8_t {
  kNone,      // no text item
  kPlain,     // textPart, a text/plain part (or the whole of a message kept whole)
  kHtml,      // made from textPart, a text/html part
  kPreamble,  // the preamble of textPart, a multipart without parts
};

struct AttachmentView {
  uint32_t part = 0;         // index in the map; its content: PartReader
  std::string fileName;      // safe to save (safeFileName); never empty
  std::string contentType;   // "application/pdf"
  uint64_t encodedSize = 0;  // bytes of the body as stored
};

struct MessageView {
  std::string sender;   // From as "Name <address>" or the address; Sender when no From
  std::string subject;  // decoded, control characters as spaces
  TextOrigin textOrigin = TextOrigin::kNone;
  uint32_t textPart = kNoIndex;
  std::vector<AttachmentView> attachments;
};

MessageView viewMessage(const PartMap& map);

// Writes the text item, UTF-8, to sink (nothing for kNone), streaming.
void writeViewText(const PartMap& map, const MessageView& view, PartSource& source, ByteSink& sink);
std::string viewText(const PartMap& map, const MessageView& view, PartSource& source);

// "Name <address>", or the address when there is no name (or the name is
// the address); control characters become spaces.
std::string showAddress(const MailAddress& address);

// name made safe to save as a file: valid UTF-8, no "/", "\", NUL or other
// control character (each becomes "_"), no leading dots or blanks, no
// trailing blanks, at most 255 bytes (cut on a character boundary, keeping
// a short extension); fallback when nothing is left.
std::string safeFileName(std::string_view name, std::string_view fallback);

// Plain text from HTML, in chunks (UTF-8 in and out). Output collects in
// out(); take it with take() as it grows.
class HtmlToText {
 public:
  HtmlToText();
  ~HtmlToText();
  HtmlToText(const HtmlToText&) = delete;
  HtmlToText& operator=(const HtmlToText&) = delete;

  void feed(std::string_view html);
  void finish();
  std::string take();

  struct State;

 private:
  void* context_ = nullptr;
  std::unique_ptr<State> state_;
};

std::string htmlToText(std::string_view html);

}  // namespace postrix::message
