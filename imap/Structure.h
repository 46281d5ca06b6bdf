// What FETCH tells of a message's structure, from its part map
// (message/Intake.h), never by parsing the message again: ENVELOPE, BODY
// and BODYSTRUCTURE (RFC 3501 7.4.2), and the bytes a body section names
// (6.4.5), as ranges of the stored message, so the session reads just
// those bytes.
//
//   imap::writeEnvelope(out, map.envelopes[0]);
//   imap::writeBodyStructure(out, map, true);                 // BODYSTRUCTURE
//   std::optional<message::ByteRange> bytes = imap::sectionRange(map, item.section);
//   // kHeaderFields: read *bytes (a header block), then
//   std::string fields = imap::selectHeaderFields(block, item.section.fields, false);
//   message::ByteRange sent = imap::partialRange(bytes->size(), item.partial);
//
// Texts of the map are UTF-8. Written for a client that has not enabled
// UTF8=ACCEPT, non-ASCII texts become RFC 2047 encoded words (subjects,
// display names, descriptions) and RFC 2231 parameters ("FILENAME*"
// "utf-8''%C3%A5.txt"), as they stood in the message's header; after
// ResponseWriter::setUtf8(true) they go as UTF-8 (RFC 6855 3).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/Command.h"
#include "imap/Response.h"
#include "message/Intake.h"

namespace postrix::imap {

// ENVELOPE: ("date" "subject" (from) (sender) (reply-to) (to) (cc) (bcc)
// "in-reply-to" "message-id"). An empty field is NIL; Sender and Reply-To
// default to From (RFC 3501 7.4.2); the date is written as RFC 5322 writes
// it; an address is (name NIL mailbox host), split at its last "@".
void writeEnvelope(ResponseWriter& out, const message::Envelope& envelope);

// The number of lines of the bytes range of the stored message: the
// session backs it by reading them. A message/rfc822 part's size in lines
// is not in the part map, which counts lines of text parts only.
using LineCounter = std::function<uint64_t(const message::ByteRange& range)>;

// BODY (extended false) or BODYSTRUCTURE (extended true) of the message
// whose part map is map. Without countLines a message/rfc822 part is said
// to have 0 lines. A multipart without parts is written with one empty
// text/plain part, since the grammar wants one.
void writeBodyStructure(ResponseWriter& out, const message::PartMap& map, bool extended,
                        const LineCounter& countLines = {});

// The bytes of the stored message that section names, or nullopt when it
// names nothing in this message (a part number past the parts; HEADER,
// TEXT or a header field list after a part that is no message/rfc822;
// MIME of the message itself), which the session answers as an empty
// string (""). For kHeaderFields and kHeaderFieldsNot the range is the
// header block to select from (selectHeaderFields).
std::optional<message::ByteRange> sectionRange(const message::PartMap& map, const Section& section);

// The fields of headerBlock (a header block as stored, through its empty
// line) named in names (letter case aside), with their continuation lines,
// as they stand, in their order in the block, then an empty line; with
// exclude, the others. Lines are ended with CRLF.
std::string selectHeaderFields(std::string_view headerBlock, const std::vector<std::string>& names,
                               bool exclude);

// The values of the fields named name (letter case aside) in headerBlock,
// in order, unfolded (line breaks of continuation lines dropped) and with
// the blanks at either end removed, still in their header encoding.
std::vector<std::string> headerFieldValues(std::string_view headerBlock, std::string_view name);

// The piece of a section of size bytes that partial asks for: [origin,
// origin + count) cut to the section; empty when origin is past it. The
// whole section without partial.
message::ByteRange partialRange(uint64_t size, const std::optional<Partial>& partial);

}  // namespace postrix::imap
