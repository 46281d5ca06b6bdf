// The IMAP command parser: the bytes of one command, as a client sent them,
// to a typed Command, or to the response its error calls for. RFC 3501 and
// the extensions the server announces: IDLE (RFC 2177), UIDPLUS (RFC 4315,
// UID EXPUNGE), MOVE (RFC 6851), LITERAL+ (RFC 7888), SPECIAL-USE (RFC
// 6154, LIST's selection and return options), ENABLE (RFC 5161), ID (RFC
// 2971), NAMESPACE (RFC 2342), UNSELECT (RFC 3691), SASL-IR (RFC 4959) and
// UTF8=ACCEPT (RFC 6855: UTF-8 in quoted strings, APPEND's UTF8 data).
//
// The server's reader gathers a command: it reads a line, and while the
// line ends in a literal announcement (literalAtEnd), it answers "+ " to a
// synchronising one, reads that many bytes and then the next line. The
// whole, literals and their CRLFs included, goes to parseCommand:
//
//   if (auto literal = imap::literalAtEnd(line)) {
//     if (literal->size > limits.maxLiteral) ...      // refuse: BAD, or BYE for a LITERAL+ one
//     if (literal->synchronizing) send("+ Ready\r\n");
//   }
//   imap::ParsedCommand parsed = imap::parseCommand(gathered);
//   if (auto* error = std::get_if<imap::ParseError>(&parsed)) answer(*error);
//   else dispatch(std::get<imap::Command>(parsed));
//
// The parser knows the grammar only: which commands a session's state
// allows is the session's business. It holds no state, does no I/O and
// takes any bytes: it never throws for what a client sends (only
// std::bad_alloc), and its work grows linearly with the input, whose size
// the reader has bounded already.
//
// Texts in a Command are as the client wrote them, quoting and literal
// framing undone: mailbox names are still in modified UTF-7 (or UTF-8),
// for FolderNames.h to read; flags keep their letter case; atoms that are
// keywords of the grammar (status items, LIST options, ENABLE's
// capabilities, SEARCH's charset) are in upper case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "imap/SequenceSet.h"
#include "message/Base64.h"
#include "message/Intake.h"

namespace postrix::imap {

// ---------------------------------------------------------------------------
// Framing

// A literal announced at the end of a line: "{42}", "{42+}" (LITERAL+,
// non-synchronising), "~{42}" (RFC 3516/6855 literal8).
struct LiteralAnnouncement {
  uint64_t size = 0;  // UINT64_MAX when the number written is larger
  bool synchronizing = true;
  bool binary = false;  // "~{...}"
  bool operator==(const LiteralAnnouncement&) const = default;
};

// Whether line (one line as read, with or without its CRLF or LF) ends in
// a literal announcement, and of what. A line "a1 LOGIN {5}" does; "a1
// LOGIN \"{5}\"" and "a1 LOGIN {5" do not.
std::optional<LiteralAnnouncement> literalAtEnd(std::string_view line);

// Whether line (without its line end) is the "DONE" that ends IDLE (RFC
// 2177; letter case aside).
bool isIdleDone(std::string_view line);

// ---------------------------------------------------------------------------
// Responses the parser calls for

enum class Status : uint8_t { kOk, kNo, kBad, kPreauth, kBye };

// A command the parser refused: the tagged response to give. status is BAD
// for broken syntax, NO where the RFC asks for it (a SEARCH charset the
// server lacks: code "BADCHARSET (UTF-8 US-ASCII)"). tag is the command's
// tag, or "*" when the line has none worth answering, as RFC 3501 7.1.3
// asks ("* BAD ...").
struct ParseError {
  std::string tag = "*";
  Status status = Status::kBad;
  std::string code;  // response code without brackets; empty for none
  std::string text;  // human text: what was wrong
  bool operator==(const ParseError&) const = default;
};

// ---------------------------------------------------------------------------
// Search keys (RFC 3501 6.4.4)

// One search key. The parser writes the RFC's keys in fewer kinds:
// ANSWERED, DELETED, DRAFT, FLAGGED, SEEN and KEYWORD x are kFlag with the
// flag ("\Seen", "x"); UNANSWERED and the other UN- keys are kNot of them;
// NEW is kAnd(kRecent, kNot(kFlag \Seen)), OLD kNot(kRecent); BCC, CC,
// FROM, SUBJECT and TO are kHeader of that field; a list "(...)" and a run
// of keys are kAnd; a bare sequence set is kSequenceSet.
struct SearchKey {
  enum class Kind : uint8_t {
    kAll,
    kAnd,          // every child
    kOr,           // either of two children
    kNot,          // not the one child
    kSequenceSet,  // set: message sequence numbers
    kUid,          // set: UIDs
    kFlag,         // text: the flag set
    kRecent,
    kBefore,      // internal date's day < day
    kOn,          // ==
    kSince,       // >=
    kSentBefore,  // the Date: field's day < day
    kSentOn,
    kSentSince,
    kLarger,   // RFC822.SIZE > number
    kSmaller,  // <
    kHeader,   // field holds text (any value when text is empty)
    kBody,     // the body holds text
    kText,     // the header or the body holds text
    kModseq,   // RFC 7162: the message's modseq >= number
  };
  Kind kind = Kind::kAll;
  std::string field;    // kHeader: the field name as given
  std::string text;     // kFlag, kHeader, kBody, kText
  SequenceSet set;      // kSequenceSet, kUid
  int64_t day = 0;      // date keys: days since 1970-01-01
  uint64_t number = 0;  // kLarger, kSmaller
  std::vector<SearchKey> children;
  bool operator==(const SearchKey&) const = default;
};

// ---------------------------------------------------------------------------
// FETCH items (RFC 3501 6.4.5)

// A body section: "1.2.HEADER.FIELDS (From To)" is part {1, 2}, kHeaderFields,
// fields {"From", "To"}.
struct Section {
  enum class Text : uint8_t { kNone, kHeader, kHeaderFields, kHeaderFieldsNot, kText, kMime };
  std::vector<uint32_t> part;  // empty: the message itself
  Text text = Text::kNone;
  std::vector<std::string> fields;  // kHeaderFields(Not): as given
  bool operator==(const Section&) const = default;
};

// "<origin.count>" after a section.
struct Partial {
  uint64_t origin = 0;
  uint64_t count = 0;
  bool operator==(const Partial&) const = default;
};

struct FetchItem {
  enum class Kind : uint8_t {
    kFlags,
    kInternalDate,
    kRfc822Size,
    kEnvelope,
    kBody,           // BODY: the structure without extension data
    kBodyStructure,  // BODYSTRUCTURE
    kUid,
    kSection,       // BODY[section]<partial> and BODY.PEEK[...]
    kRfc822,        // RFC822: BODY[] that sets \Seen, answered as RFC822
    kRfc822Header,  // RFC822.HEADER: BODY.PEEK[HEADER], answered as RFC822.HEADER
    kRfc822Text,    // RFC822.TEXT: BODY[TEXT], answered as RFC822.TEXT
    kModseq,        // MODSEQ (RFC 7162)
  };
  Kind kind = Kind::kFlags;
  Section section;                 // kSection
  bool peek = false;               // kSection: BODY.PEEK, \Seen left alone
  std::optional<Partial> partial;  // kSection
  bool operator==(const FetchItem&) const = default;
};

// The name a FETCH response gives item: "FLAGS", "RFC822.HEADER",
// "BODY[1.2.HEADER.FIELDS (From To)]<0>" (only the origin of a partial, and
// never ".PEEK", RFC 3501 7.4.2).
std::string fetchItemName(const FetchItem& item);

// Whether fetching item sets \Seen (RFC 3501 6.4.5: BODY[...], RFC822,
// RFC822.TEXT).
bool setsSeen(const FetchItem& item);

// ---------------------------------------------------------------------------
// Commands

enum class CommandName : uint8_t {
  kCapability,
  kNoop,
  kLogout,
  kStartTls,
  kAuthenticate,
  kLogin,
  kSelect,
  kExamine,
  kCreate,
  kDelete,
  kRename,
  kSubscribe,
  kUnsubscribe,
  kList,
  kLsub,
  kNamespace,
  kStatus,
  kAppend,
  kEnable,
  kIdle,
  kId,
  kCheck,
  kClose,
  kUnselect,
  kExpunge,  // with uid set: UID EXPUNGE
  kSearch,
  kFetch,
  kStore,
  kCopy,
  kMove,
};

// The command's name as the RFC writes it ("UID FETCH" is "FETCH").
const char* commandNameText(CommandName name);

// CAPABILITY, NOOP, LOGOUT, STARTTLS, NAMESPACE, IDLE, CHECK, CLOSE,
// UNSELECT, EXPUNGE.
struct NoArguments {
  bool operator==(const NoArguments&) const = default;
};

// AUTHENTICATE mechanism [initial-response] (RFC 3501 6.2.2, RFC 4959).
struct AuthenticateArguments {
  std::string mechanism;                       // upper case: "PLAIN"
  std::optional<std::string> initialResponse;  // base64 as given; "=" is an empty response
  bool operator==(const AuthenticateArguments&) const = default;
};

// LOGIN user password.
struct LoginArguments {
  std::string user;
  std::string password;
  bool operator==(const LoginArguments&) const = default;
};

// SELECT's QRESYNC parameter (RFC 7162 3.2.5): what the client knew.
struct QresyncParameters {
  uint32_t uidValidity = 0;
  uint64_t modseq = 0;
  std::optional<SequenceSet> knownUids;
  // seq-match-data: sequence numbers and the UIDs they had.
  std::optional<std::pair<SequenceSet, SequenceSet>> sequenceMatch;
  bool operator==(const QresyncParameters&) const = default;
};

// SELECT, EXAMINE, CREATE, DELETE, SUBSCRIBE, UNSUBSCRIBE; SELECT and
// EXAMINE may carry (CONDSTORE) and (QRESYNC (...)) (RFC 7162).
struct MailboxArguments {
  std::string mailbox;
  bool condstore = false;
  std::optional<QresyncParameters> qresync;
  bool operator==(const MailboxArguments&) const = default;
};

// RENAME from to.
struct RenameArguments {
  std::string from;
  std::string to;
  bool operator==(const RenameArguments&) const = default;
};

// LIST and LSUB. RFC 3501's form is reference and one pattern; RFC 5258's
// extended form (which RFC 6154 relies on) adds selection options before
// the reference ("(SPECIAL-USE)"), patterns in a list, and return options
// ("RETURN (SPECIAL-USE)"); options in upper case. RETURN (STATUS (...))
// (RFC 5819) is the return option "STATUS" with its items in statusItems.
enum class StatusItem : uint8_t {
  kMessages,
  kRecent,
  kUidNext,
  kUidValidity,
  kUnseen,
  kHighestModseq,  // RFC 7162
  kSize,           // RFC 8438
};

struct ListArguments {
  std::string reference;
  std::vector<std::string> patterns;  // one for RFC 3501's form
  std::vector<std::string> selectOptions;
  std::vector<std::string> returnOptions;
  std::vector<StatusItem> statusItems;  // RETURN (STATUS (...))
  bool operator==(const ListArguments&) const = default;
};

// STATUS mailbox (items).
struct StatusArguments {
  std::string mailbox;
  std::vector<StatusItem> items;  // in the order asked
  bool operator==(const StatusArguments&) const = default;
};

// APPEND mailbox [(flags)] [date-time] literal. The message is the
// literal's bytes, exactly.
struct AppendArguments {
  std::string mailbox;
  std::vector<std::string> flags;
  std::optional<message::MailDate> internalDate;
  std::string message;
  bool utf8 = false;  // given as RFC 6855's UTF8 (~{n}) data
  bool operator==(const AppendArguments&) const = default;
};

// ENABLE capability... (RFC 5161), in upper case.
struct EnableArguments {
  std::vector<std::string> capabilities;
  bool operator==(const EnableArguments&) const = default;
};

// ID NIL, or ID ("field" "value" ...), a value possibly NIL (RFC 2971).
struct IdArguments {
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;
  bool operator==(const IdArguments&) const = default;
};

// EXPUNGE under UID (RFC 4315): the UIDs to expunge.
struct UidExpungeArguments {
  SequenceSet uids;
  bool operator==(const UidExpungeArguments&) const = default;
};

// SEARCH [RETURN (options)] [CHARSET x] keys. Only UTF-8 and US-ASCII
// are taken. RETURN (RFC 4731: MIN, MAX, ALL, COUNT, upper case) asks for
// an ESEARCH response; RETURN () is RETURN (ALL).
struct SearchArguments {
  std::string charset = "US-ASCII";  // upper case
  SearchKey key;                     // kAnd of the keys given (or the one key)
  std::optional<std::vector<std::string>> returnOptions;
  bool operator==(const SearchArguments&) const = default;
};

// FETCH set items. Macros are expanded: ALL is FLAGS INTERNALDATE
// RFC822.SIZE ENVELOPE, FAST the first three, FULL ALL and BODY. Under UID,
// kUid is among the items (first, when the client did not ask for it):
// RFC 3501 6.4.8 has the response carry it.
// Modifiers (RFC 7162): (CHANGEDSINCE n) only the messages changed since
// n, with MODSEQ among the items; (CHANGEDSINCE n VANISHED), UID FETCH
// only, also the UIDs of the set that left since.
struct FetchArguments {
  SequenceSet set;
  std::vector<FetchItem> items;
  std::optional<uint64_t> changedSince;
  bool vanished = false;
  bool operator==(const FetchArguments&) const = default;
};

// STORE set [(UNCHANGEDSINCE n)] [+-]FLAGS[.SILENT] (flags).
struct StoreArguments {
  enum class Mode : uint8_t { kReplace, kAdd, kRemove };
  SequenceSet set;
  Mode mode = Mode::kReplace;
  bool silent = false;
  std::vector<std::string> flags;
  std::optional<uint64_t> unchangedSince;  // RFC 7162
  bool operator==(const StoreArguments&) const = default;
};

// COPY and MOVE set mailbox.
struct CopyArguments {
  SequenceSet set;
  std::string mailbox;
  bool operator==(const CopyArguments&) const = default;
};

using Arguments = std::variant<NoArguments, AuthenticateArguments, LoginArguments, MailboxArguments,
                               RenameArguments, ListArguments, StatusArguments, AppendArguments,
                               EnableArguments, IdArguments, UidExpungeArguments, SearchArguments,
                               FetchArguments, StoreArguments, CopyArguments>;

struct Command {
  std::string tag;
  CommandName name = CommandName::kNoop;
  bool uid =
      false;  // "UID FETCH", "UID STORE", "UID COPY", "UID MOVE", "UID SEARCH", "UID EXPUNGE"
  Arguments arguments;
  bool operator==(const Command&) const = default;
};

using ParsedCommand = std::variant<Command, ParseError>;

// Parses the bytes of one command: tag, name, arguments, with each literal
// ("{n}\r\n" then n bytes; "{n+}", "~{n}" alike) in place, and the final
// CRLF (or LF) optional. Command names and keywords are taken in any
// letter case. Answers a ParseError (BAD with what was wrong, or NO where
// the RFC asks for NO) for anything the grammar does not allow: an unknown
// command, missing or extra arguments, a literal that claims more bytes
// than follow, 8-bit bytes outside literals and quoted UTF-8, a NUL.
ParsedCommand parseCommand(std::string_view bytes);

// Streaming an APPEND: the session need not gather a large message in
// memory. Called with the bytes gathered so far when a line ends in a
// literal announcement, it answers what the APPEND is when that literal is
// its message: the reader then streams the literal's bytes to the store,
// reads the rest of the line, and checks it with isAppendEnd. nullopt when
// the bytes are no APPEND whose message literal they announce (another
// command, the mailbox name's own literal, a head parseCommand will
// refuse): the reader then gathers as for any command.
//
//   "a1 APPEND Drafts (\Draft) {310}\r\n"  -> {a1, Drafts, {\Draft}, none, {310}}
struct AppendStart {
  std::string tag;
  std::string mailbox;
  std::vector<std::string> flags;
  std::optional<message::MailDate> internalDate;
  LiteralAnnouncement literal;  // the message's
  bool utf8 = false;            // RFC 6855's UTF8 (~{n}): ")" follows the message
  bool operator==(const AppendStart&) const = default;
};
std::optional<AppendStart> parseAppendStart(std::string_view bytes);

// Whether rest, what follows the message's bytes to the end of the line,
// ends the APPEND: the line end alone, or ")" first for the UTF8 form.
bool isAppendEnd(std::string_view rest, bool utf8);

// ---------------------------------------------------------------------------
// AUTHENTICATE PLAIN (RFC 4616)

struct PlainCredentials {
  std::string authorizationId;  // empty: the same as authenticationId
  std::string authenticationId;
  std::string password;
  bool operator==(const PlainCredentials&) const = default;
};

// A PLAIN response: base64 (as the client sent it, initial response or
// continuation line; "=" is empty) of authzid NUL authcid NUL password.
// Answers nullopt for text that is not base64, for a message without its
// two NULs, and for an empty authcid or password.
std::optional<PlainCredentials> decodePlainResponse(std::string_view base64);

// Base64 of SASL (message/Base64.h): canonical, on one line.
using message::decodeBase64;
using message::encodeBase64;

// ---------------------------------------------------------------------------
// Dates

// RFC 3501's date-time, as APPEND takes it and INTERNALDATE answers it:
// "17-Jul-1996 02:44:25 -0700" (the day may be " 7"). Answers nullopt for
// anything else, an impossible date, or a year before 1900.
std::optional<message::MailDate> parseDateTime(std::string_view text);
std::string formatDateTime(const message::MailDate& date);

// SEARCH's date ("1-Feb-1994"): the day, as days since 1970-01-01.
std::optional<int64_t> parseSearchDate(std::string_view text);

}  // namespace postrix::imap
