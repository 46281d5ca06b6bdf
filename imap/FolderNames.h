// Mailbox names: how the places and folders of a Postrix mailbox are named
// to IMAP and on the wire (docs/imap-folders.md).
//
// Three steps lie between a Postrix folder and the bytes a client sees:
//   folder name (UTF-8)  --imapNameOfFolder-->  IMAP name (UTF-8)
//   IMAP name            --mailboxToWire----->  modified UTF-7 (RFC 3501 5.1.3),
//                                               or UTF-8 after ENABLE UTF8=ACCEPT
// and back: mailboxFromWire, then mailboxOfImapName.
//
// INBOX is the inbox and "Sent" the log; every folder is shown under its
// own name, "/" being the hierarchy delimiter, except where IMAP cannot
// show the name as it is: there the characters in the way are written
// "~XX" (the byte in upper-case hexadecimal):
//   - "*", "%" (LIST's wildcards), control characters (U+0000-U+001F,
//     U+007F) and bytes that are not UTF-8;
//   - a "/" that does not stand between two names: at the start, at the
//     end, or before another "/" ("a//b" is "a~2F/b");
//   - the first letter of a first name that is INBOX or Sent in any letter
//     case ("sent" is "~73ent", "Inbox/2024" "~49nbox/2024");
//   - a "~" followed by two upper-case hexadecimal digits ("~41" is
//     "~7E41"); any other "~" stands as it is.
// The mapping is one-to-one: every folder name has one IMAP name, and an
// IMAP name that no folder name gives (INBOX/x, Sent/x, "~41", "a//b") is
// refused, so no two names reach one folder.
//
// Pure functions; no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "message/ModifiedUtf7.h"

namespace postrix::imap {

inline constexpr char kHierarchyDelimiter = '/';
inline constexpr std::string_view kInboxName = "INBOX";
inline constexpr std::string_view kSentName = "Sent";

// Modified UTF-7, shared with Maildir++ folder names.
using message::decodeModifiedUtf7;
using message::encodeModifiedUtf7;

// An IMAP name on the wire: modified UTF-7, or the UTF-8 itself once the
// client has enabled UTF8=ACCEPT.
std::string mailboxToWire(std::string_view name, bool utf8);

// A name from the wire back to UTF-8. 8-bit bytes are UTF-8 (nullopt when
// they are not valid UTF-8); without them, with utf8 the name is taken as
// it is, else it is modified UTF-7 (nullopt when it is not). "INBOX" in any
// letter case comes back as "INBOX".
std::optional<std::string> mailboxFromWire(std::string_view wire, bool utf8);

// What an IMAP name stands for.
struct MailboxTarget {
  enum class Kind { kInbox, kSent, kFolder };
  Kind kind = Kind::kFolder;
  std::string folder;  // kFolder: the Postrix folder name
  bool operator==(const MailboxTarget&) const = default;
};

// The IMAP name of the Postrix folder folder.
std::string imapNameOfFolder(std::string_view folder);

// The inbox, the log or the folder an IMAP name (UTF-8, from
// mailboxFromWire) stands for; nullopt when no folder name gives it. INBOX
// is taken in any letter case, Sent as written.
std::optional<MailboxTarget> mailboxOfImapName(std::string_view name);

// LIST's reference and pattern as one pattern (RFC 3501 6.3.8, as its
// examples read): the pattern alone when it starts with the delimiter,
// else the reference followed by the pattern ("archive/" and "%" give
// "archive/%").
std::string joinListPattern(std::string_view reference, std::string_view pattern);

// Whether IMAP name name matches LIST pattern pattern: "*" matches any
// run of characters, "%" any run without the hierarchy delimiter; the rest
// matches itself, except that a leading "INBOX" is taken in any letter case.
bool matchesListPattern(std::string_view name, std::string_view pattern);

}  // namespace postrix::imap
