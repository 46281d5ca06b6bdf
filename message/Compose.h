// Composing a message in its canonical standard form (RFC 5322, MIME).
//
// A message composed here is fixed at send time as a MessageSkeleton: the
// bytes of its header block and of each part's header, plus, per part, the
// transfer encoding of its body and the size of the encoded body. The
// bodies themselves are encoded from the stored contents whenever the
// message is rendered (Render.h), so an attachment is stored once and the
// message's size is known without rendering it. docs/standard-mail.md
// describes the form.
//
// The canonical form, in short: CRLF line ends throughout; header lines
// folded at 78 columns; header fields in the order Message-ID, Date, From,
// To, Subject, In-Reply-To, References, MIME-Version, Content-Type,
// Content-Transfer-Encoding; display names and subjects RFC 2047-encoded in
// UTF-8 when they are not plain ASCII or hold something that looks like an
// encoded word (a subject also when a word of it is too long for a line); a text alone is one
// text/plain part, a text with attachments a multipart/mixed whose first part is the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/BodyEncoding.h"
#include "message/Streams.h"

namespace postrix::message {

// A display name (UTF-8, may be empty) and an address ("alice@example.org");
// or, when group is set, an RFC 5322 group of that name with no member
// listed ("friends:;"), for a recipient that has no address of its own
// (address is then ignored; the name must not be empty). Only To takes
// groups.
struct NamedAddress {
  std::string name;
  std::string address;
  bool group = false;
};

// The fields of a message's header block. Texts are UTF-8; a control
// character in a name or the subject (a line break, a tab) becomes a space.
struct HeaderFields {
  std::string messageId;     // "<unique@domain>", as makeMessageId makes it
  int64_t date = 0;          // seconds since 1970-01-01 UTC
  int utcOffsetMinutes = 0;  // the sender's zone, -1439 to 1439 (+0130 is 90)
  NamedAddress from;
  std::vector<NamedAddress> to;         // none: no To field
  std::string subject;                  // empty: an empty Subject field
  std::string inReplyTo;                // a message id or empty
  std::vector<std::string> references;  // message ids, oldest first
};

// An attachment as the skeleton needs it: its name, the size of its raw
// content and, optionally, its media type.
struct AttachmentInfo {
  std::string fileName;     // UTF-8; RFC 2231-encoded when not ASCII
  uint64_t size = 0;        // bytes of raw content
  std::string contentType;  // empty: from the name (MediaTypes::system())
};

struct PartSkeleton {
  // The part's header block as stored, through its empty line (CRLF CRLF);
  // empty for the one part of a single-part message, whose content fields
  // are in the message's header block.
  std::string header;
  BodyEncoding encoding = BodyEncoding::kSevenBit;
  uint64_t encodedSize = 0;  // the bytes its body renders to
};

struct MessageSkeleton {
  // The message's header block as stored, through its empty line.
  std::string header;
  // The multipart boundary; empty for a single-part message.
  std::string boundary;
  // The text first, then the attachments in their order.
  std::vector<PartSkeleton> parts;

  // The bytes the whole message renders to.
  uint64_t size() const;
};

// The skeleton as one byte string to store, and back: a version byte,
// then each field with its length. What the message's id (messageId, as
// stored beside the skeleton) and the form of a single text part give
// back is left out, so the reader needs the same id: empty when there is
// none. decodeSkeleton reads every version encodeSkeleton ever wrote
// (version 1: fixed-width lengths, nothing left out; version 3) and throws
// MessageError for other bytes (cut short, an unknown version or encoding,
// bytes left over, a message id needed and not given).
std::string encodeSkeleton(const MessageSkeleton& skeleton, std::string_view messageId = {});
MessageSkeleton decodeSkeleton(std::string_view stored, std::string_view messageId = {});

// Decides how a text is sent: one pass over it (TextScan).
TextPlan planText(PartSource& text);
TextPlan planText(std::string_view text);

// Builds the skeleton of a message with a text (planned by planText) and
// attachments. boundary: the multipart boundary to use, empty for a fresh
// one (makeBoundary). Throws std::invalid_argument for a malformed message
// id, address, zone or boundary, and for a field GMime cannot write.
MessageSkeleton composeMessage(const HeaderFields& fields, const TextPlan& text,
                               const std::vector<AttachmentInfo>& attachments,
                               std::string_view boundary = {});

// Composes as composeMessage does, to the same bytes, keeping the fields
// that recur from one message to the next: a sender's From, a To written
// before, the Date of the second, the content fields of a single text part.
// A message of one text part to recipients written before costs GMime then
// only its Message-ID and Subject; any other message is composed whole.
// Keeps a bounded number of fields. Used by one thread at a time.
class Composer {
 public:
  Composer();
  ~Composer();
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  // As composeMessage, and throws as it does.
  MessageSkeleton compose(const HeaderFields& fields, const TextPlan& text,
                          const std::vector<AttachmentInfo>& attachments,
                          std::string_view boundary = {});

  // How many messages it composed whole so far.
  uint64_t wholeCompositions() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A Message-ID: "<unique@domain>". unique, when given, must be a dot-atom
// (letters, digits, !#$%&'*+-/=?^_`{|}~ and inner dots); when empty it is
// made of 128 random bits and the time. domain must be a dot-atom too.
// Throws std::invalid_argument otherwise.
std::string makeMessageId(std::string_view domain, std::string_view unique = {});

// A fresh multipart boundary: "=_" and 32 random letters and digits. No
// base64 or quoted-printable body can hold "=_", and a 7bit text line that
// starts with "--=_" is sent quoted-printable, so no body can end a part.
std::string makeBoundary();

}  // namespace postrix::message
