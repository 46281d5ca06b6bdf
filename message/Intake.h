// Mail taken in: a message's exact bytes parsed once, with GMime, into its
// part map, which is stored beside the bytes so that nothing parses the
// message again.
//
// The part map holds, for every MIME part in tree order, where its header
// block and its body lie in the stored bytes, its content type and
// parameters, transfer encoding, charset, disposition and decoded file
// name; for the message and every attached message/rfc822 its envelope
// (From, Sender, Reply-To, To, Cc, Bcc, Subject, Date, Message-ID,
// In-Reply-To, References); and the warnings GMime's parser gave. Texts in
// it are UTF-8: header text that is neither RFC 2047-encoded nor UTF-8
// (RFC 6532) is read as windows-1252, and as ISO-8859-1 where windows-1252
// has no character, so every byte gives a character.
//
//   message::StringSource bytes(eml);                      // or the store's blob stream
//   message::PartMap map = message::parseMessage(bytes, eml.size());
//   std::string stored = message::encodePartMap(map);      // kept with the bytes
//   message::PartMap again = message::decodePartMap(stored);
//
// Parsing streams: GMime reads the bytes through a seekable stream over
// the PartSource and keeps only offsets of the bodies, so memory grows with
// the number of parts and the size of the header blocks, never with the
// size of a body. IntakeLimits caps both, and what GMime keeps as text (a
// multipart's preamble and epilogue), so that the parse's memory is bounded
// whatever the shape of the message.
//
// A message GMime cannot parse at all (bytes that do not start with a
// header block) is kept whole: parsed is false and the map has one part,
// text/plain when the bytes are UTF-8 text, application/octet-stream
// otherwise, whose body is every byte.
//
// Thread safety: the functions are safe to call from several threads at
// once on different sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/Streams.h"

namespace postrix::message {

// What parsing takes on before it stops. Past each limit the message is
// still taken in, and a warning says what was cut:
//   maxParts        the parts from the first one past the limit to the end
//                   of the message become one opaque part
//                   (application/octet-stream, opaque) at the end of the
//                   outermost multipart; GMime stops reading there, so its
//                   memory stays bounded (each part costs it about 1.4 KiB).
//   maxDepth        a multipart or message/rfc822 part at this depth (the
//                   message's own part is depth 0) is kept as one opaque
//                   part with its parts inside it; GMime's own limit on
//                   nesting comes first where it is lower.
//   maxHeaderBytes  the header fields of all header blocks together; the
//                   message is cut like maxParts at the field that passes it
//                   (GMime keeps every field: about 11 bytes for each byte
//                   of a block of short fields).
//   maxHeaderField  one header field, its folded lines and all (GMime holds
//                   up to 30 bytes for each of a long folded field); cut as
//                   maxHeaderBytes.
//   maxUnparsedBytes  a multipart's preamble or epilogue, which GMime keeps
//                   as text: a multipart whose first boundary does not come
//                   within it has the rest of the body as its preamble (as
//                   when none comes at all); an epilogue is cut like maxParts
//                   (after the message's last boundary, simply ended).
//   maxWarnings     warnings kept; the rest are counted (droppedWarnings), but
//                   the warning of a cut is always kept.
// The cuts of maxHeaderBytes, maxHeaderField and maxUnparsedBytes are made
// as GMime reads, so that it never holds more than the limit and one read.
// A message of one part cut in its header is kept as one opaque part whose
// body runs to the message's end.
struct IntakeLimits {
  uint32_t maxParts = 5000;
  uint32_t maxDepth = 32;
  uint64_t maxHeaderBytes = 512 << 10;
  uint64_t maxHeaderField = 128 << 10;
  uint64_t maxUnparsedBytes = 1 << 20;
  uint32_t maxWarnings = 100;
};

// An offset range [begin, end) in the stored bytes.
struct ByteRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t size() const { return end - begin; }
  bool operator==(const ByteRange&) const = default;
};

struct MailAddress {
  std::string name;     // display name, decoded; may be empty
  std::string address;  // address as given ("alice@example.org"); may be empty
  bool operator==(const MailAddress&) const = default;
};

// The Date field: the time and the zone it was written in.
struct MailDate {
  int64_t seconds = 0;       // since 1970-01-01 UTC
  int utcOffsetMinutes = 0;  // +0130 is 90
  bool operator==(const MailDate&) const = default;
};

// The envelope fields of a message. Address lists hold a group's members
// in the group's place. Message ids are without their angle brackets.
struct Envelope {
  std::vector<MailAddress> from, sender, replyTo, to, cc, bcc;
  std::string subject;                  // decoded; empty when there is none
  std::optional<MailDate> date;         // none when missing or not a date
  std::string messageId;                // empty when there is none
  std::string inReplyTo;                // the first id of In-Reply-To
  std::vector<std::string> references;  // oldest first
  bool operator==(const Envelope&) const = default;
};

enum class PartKind : uint8_t {
  kLeaf = 0,       // a part with a body: text, image, application...
  kMultipart = 1,  // multipart/*: its parts follow it in the map
  kMessage = 2,    // message/rfc822 (and message/global): the message inside follows it
};

struct Parameter {
  std::string name;   // lower case
  std::string value;  // decoded (RFC 2231, RFC 2047) to UTF-8
  bool operator==(const Parameter&) const = default;
};

inline constexpr uint32_t kNoIndex = 0xFFFFFFFF;

struct PartInfo {
  uint32_t parent = kNoIndex;  // index in PartMap::parts; kNoIndex for the message's part
  uint32_t depth = 0;          // 0 for the message's part
  PartKind kind = PartKind::kLeaf;
  // The header block through its empty line (empty for a part without
  // headers); the body: for a leaf its encoded bytes, for a multipart from
  // after its header to the end of its last part (the whole preamble when
  // it has none), for a message/rfc822 part the message inside.
  ByteRange header;
  ByteRange body;
  std::string type;     // lower case: "text"
  std::string subtype;  // lower case: "plain"
  std::vector<Parameter> parameters;
  std::string transferEncoding;  // lower case, as given ("base64"); empty when none
  std::string charset;           // lower case; empty when none
  std::string disposition;       // lower case ("attachment", "inline"); empty when none
  std::string fileName;          // decoded; empty when none is given
  std::string contentId;         // without angle brackets
  std::string description;       // decoded
  uint64_t lines = 0;            // line breaks in the body of a text/* leaf
  uint32_t envelope = kNoIndex;  // of a kMessage part: its index in PartMap::envelopes
  bool opaque = false;           // a cut made by IntakeLimits: its bytes, unparsed
  bool operator==(const PartInfo&) const = default;
};

struct ParseWarning {
  int64_t offset = -1;  // in the stored bytes; -1 when GMime does not know
  std::string code;     // "duplicated-header", "invalid-content-type", ... or "limit-parts" etc.
  std::string item;     // what it concerns (a header name, a value), may be empty
  bool operator==(const ParseWarning&) const = default;
};

struct PartMap {
  uint64_t size = 0;                // bytes of the message
  bool parsed = false;              // false: GMime gave no message, the bytes are kept whole
  std::vector<PartInfo> parts;      // tree order; parts[0] is the message's part
  std::vector<Envelope> envelopes;  // [0] the message's; then one per kMessage part
  std::vector<ParseWarning> warnings;
  uint32_t droppedWarnings = 0;
  bool operator==(const PartMap&) const = default;
};

// Parses the size bytes of source. Throws what source throws, and
// MessageError when source ends before size bytes.
PartMap parseMessage(PartSource& source, uint64_t size, const IntakeLimits& limits = {});

// The part map as one byte string to store, and back: a version byte, then
// each field with its length (little-endian). decodePartMap throws
// MessageError for bytes encodePartMap did not write (cut short, another
// version, a bad index, bytes left over).
std::string encodePartMap(const PartMap& map);
PartMap decodePartMap(std::string_view stored);

// text as valid UTF-8: well-formed sequences kept, every other byte taken
// as the ISO-8859-1 character of its value.
std::string repairUtf8(std::string_view text);

}  // namespace postrix::message
