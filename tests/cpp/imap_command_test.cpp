// The IMAP command parser: every command's arguments typed as RFC 3501 and
// its extensions write them, literals in place, and each malformed command
// refused with the response it calls for; sequence sets, dates and PLAIN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/Command.h"

namespace postrix::imap {
namespace {

using namespace std::string_literals;

// Parses bytes that are expected to be a good command. A refusal is recorded as a nonfatal failure
// and an empty Command is returned, so a loop over a table goes on to its next row.
Command parsed(std::string_view bytes) {
  ParsedCommand result = parseCommand(bytes);
  if (const auto* error = std::get_if<ParseError>(&result)) {
    ADD_FAILURE() << "refused: " << bytes << ": " << error->text;
    return {};
  }
  return std::get<Command>(result);
}

// The counterpart of parsed: it returns the error, and a command that is accepted counts as the
// failure.
ParseError refused(std::string_view bytes) {
  ParsedCommand result = parseCommand(bytes);
  if (const auto* error = std::get_if<ParseError>(&result)) return *error;
  ADD_FAILURE() << "taken: " << bytes;
  return {};
}

// Picks out the one argument type the caller expects. Only the type is checked, not the command's
// name, so commands that share a type, such as SELECT, EXAMINE and CREATE, can be read through the
// same call.
template <class T>
T argumentsOf(std::string_view bytes) {
  // The command is held in a local because args points into it. The return copies the arguments
  // out before it goes away.
  const Command command = parsed(bytes);
  if (const T* args = std::get_if<T>(&command.arguments)) return *args;
  ADD_FAILURE() << "other arguments for " << bytes;
  return {};
}

// A search key in a short form: and(flag(\Seen) not(recent)).
std::string show(const SearchKey& key) {
  using Kind = SearchKey::Kind;
  // Renders the nested keys by calling show again, one call deeper for each level, with single
  // spaces between them. Two children a and b under "and" give "and(a b)".
  auto children = [&](const char* name) {
    std::string out = std::string(name) + "(";
    for (size_t i = 0; i < key.children.size(); ++i) {
      if (i > 0) out += " ";
      out += show(key.children[i]);
    }
    return out + ")";
  };
  // There is no default label, so a compiler that warns about unhandled enumerators will point
  // here when a Kind is added. A value outside the enum falls through to the "?" below.
  switch (key.kind) {
    case Kind::kAll:
      return "all";
    case Kind::kAnd:
      return children("and");
    case Kind::kOr:
      return children("or");
    case Kind::kNot:
      return children("not");
    case Kind::kSequenceSet:
      return "seq(" + formatSequenceSet(key.set) + ")";
    case Kind::kUid:
      return "uid(" + formatSequenceSet(key.set) + ")";
    case Kind::kFlag:
      return "flag(" + key.text + ")";
    case Kind::kRecent:
      return "recent";
    case Kind::kBefore:
      return "before(" + std::to_string(key.day) + ")";
    case Kind::kOn:
      return "on(" + std::to_string(key.day) + ")";
    case Kind::kSince:
      return "since(" + std::to_string(key.day) + ")";
    case Kind::kSentBefore:
      return "sentbefore(" + std::to_string(key.day) + ")";
    case Kind::kSentOn:
      return "senton(" + std::to_string(key.day) + ")";
    case Kind::kSentSince:
      return "sentsince(" + std::to_string(key.day) + ")";
    case Kind::kLarger:
      return "larger(" + std::to_string(key.number) + ")";
    case Kind::kSmaller:
      return "smaller(" + std::to_string(key.number) + ")";
    case Kind::kHeader:
      // The field name comes first. An empty text still leaves the colon, as in "header(X-Spam:)",
      // which is how a search for the mere presence of a header shows.
      return "header(" + key.field + ":" + key.text + ")";
    case Kind::kBody:
      return "body(" + key.text + ")";
    case Kind::kText:
      return "text(" + key.text + ")";
    case Kind::kModseq:
      return "modseq(" + std::to_string(key.number) + ")";
  }
  return "?";
}

// Joins the item names in the order the parser left them. The peek mark is added here because
// fetchItemName gives BODY[...] and BODY.PEEK[...] the same name, the one a response carries, so
// the difference would otherwise not show.
std::string itemNames(const FetchArguments& args) {
  std::string out;
  for (const FetchItem& item : args.items) {
    if (!out.empty()) out += " ";
    out += fetchItemName(item);
    if (item.peek) out += "/peek";
  }
  return out;
}

TEST(ImapCommand, NamesTagsAndUidPrefixInAnyLetterCase) {
  // The rows also vary the line end: CRLF, a bare LF and nothing at all must parse alike. The tags
  // "a.1" and "x]" show that punctuation is allowed in a tag.
  static const struct {
    const char* bytes;
    CommandName name;
    bool uid;
  } kCases[] = {
      {"a1 CAPABILITY\r\n", CommandName::kCapability, false},
      {"a1 noop", CommandName::kNoop, false},
      {"a.1 Logout\n", CommandName::kLogout, false},
      {"x] STARTTLS\r\n", CommandName::kStartTls, false},
      {"t NAMESPACE", CommandName::kNamespace, false},
      {"t IDLE", CommandName::kIdle, false},
      {"t CHECK", CommandName::kCheck, false},
      {"t CLOSE", CommandName::kClose, false},
      {"t UNSELECT", CommandName::kUnselect, false},
      {"t EXPUNGE", CommandName::kExpunge, false},
      {"t uid expunge 3:5", CommandName::kExpunge, true},
      {"t UID COPY 1 x", CommandName::kCopy, true},
      {"t UID MOVE 1 x", CommandName::kMove, true},
      {"t UID SEARCH ALL", CommandName::kSearch, true},
      {"t UID STORE 1 FLAGS ()", CommandName::kStore, true},
  };
  for (const auto& c : kCases) {
    const Command command = parsed(c.bytes);
    EXPECT_EQ(command.name, c.name) << c.bytes;
    EXPECT_EQ(command.uid, c.uid) << c.bytes;
    // The expected tag is cut from the input up to its first space, so the parser must return it
    // byte for byte, without changing its letter case.
    EXPECT_EQ(command.tag, std::string(c.bytes).substr(0, std::string(c.bytes).find(' ')));
  }
  // With the UID prefix, EXPUNGE takes a set and so has an argument type of its own. The expected
  // value comes from parseSequenceSet, which has its own tests below.
  EXPECT_EQ(argumentsOf<UidExpungeArguments>("t UID EXPUNGE 3:5,9").uids,
            parseSequenceSet("3:5,9").value());
}

TEST(ImapCommand, StringsAsAtomsQuotedOrLiteralsWithTheirBytesExactly) {
  // Once the C++ escapes are undone, the password on the wire is "p a\"s\\s" inside its quotes.
  // The parser takes off one more level, leaving a plain quote and a single backslash.
  LoginArguments login = argumentsOf<LoginArguments>("a LOGIN alice \"p a\\\"s\\\\s\"\r\n");
  EXPECT_EQ(login.user, "alice");
  EXPECT_EQ(login.password, "p a\"s\\s");
  // A literal holds anything but NUL: CRLF, quotes, 8-bit bytes.
  login = argumentsOf<LoginArguments>("a LOGIN {5}\r\nal\r\nx {4+}\r\n\"\xC3\xA9\"\r\n");
  // The {5} counts a, l, CR, LF and x. A parser that split the command at the first CRLF after the
  // announcement would lose the x and everything behind it.
  EXPECT_EQ(login.user, "al\r\nx");
  EXPECT_EQ(login.password, "\"\xC3\xA9\"");
  // UTF-8 in a quoted string (RFC 6855).
  EXPECT_EQ(argumentsOf<MailboxArguments>("a SELECT \"Entw\xC3\xBCrfe\"").mailbox,
            "Entw\xC3\xBCrfe");
  // A closing bracket is allowed in an unquoted mailbox name and must not end it.
  EXPECT_EQ(argumentsOf<MailboxArguments>("a CREATE Archive/2024]").mailbox, "Archive/2024]");
  const RenameArguments rename = argumentsOf<RenameArguments>("a RENAME \"\" {3}\r\nnew");
  // An empty quoted string is an argument with an empty value, not a missing one.
  EXPECT_EQ(rename.from, "");
  EXPECT_EQ(rename.to, "new");
}

TEST(ImapCommand, FetchItemsMacrosSectionsAndPartials) {
  // Macros are expanded into their items, so a later stage need not know them. UID FETCH puts UID
  // in front when the client didn't ask for it, but doesn't repeat it when it did: "(FLAGS UID)"
  // keeps its own order. Header field names come out the same whether written as atom, quoted
  // string or literal.
  static const struct {
    const char* bytes;
    const char* items;
  } kCases[] = {
      {"a FETCH 1:* ALL", "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE"},
      {"a FETCH 1 fast", "FLAGS INTERNALDATE RFC822.SIZE"},
      {"a FETCH 1 FULL", "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY"},
      {"a UID FETCH 1 FLAGS", "UID FLAGS"},
      {"a UID FETCH 1 (FLAGS UID)", "FLAGS UID"},
      {"a FETCH 1 (BODY BODYSTRUCTURE RFC822 RFC822.HEADER RFC822.TEXT RFC822.SIZE)",
       "BODY BODYSTRUCTURE RFC822 RFC822.HEADER RFC822.TEXT RFC822.SIZE"},
      {"a FETCH 1 BODY[]", "BODY[]"},
      {"a FETCH 1 (body.peek[HEADER] BODY[TEXT]<0.100>)", "BODY[HEADER]/peek BODY[TEXT]<0>"},
      {"a FETCH 1 BODY[1.2.MIME]", "BODY[1.2.MIME]"},
      {"a FETCH 1 BODY[3.HEADER.FIELDS.NOT (Received)]", "BODY[3.HEADER.FIELDS.NOT (Received)]"},
      {"a FETCH 1 (BODY.PEEK[HEADER.FIELDS (From \"To\" {2}\r\nCc)]<5.10>)",
       "BODY[HEADER.FIELDS (From To Cc)]<5>/peek"},
      {"a FETCH 1 BODY[2]", "BODY[2]"},
  };
  for (const auto& c : kCases) {
    // A partial shows up in the name by its origin only, so BODY[TEXT]<0.100> becomes
    // BODY[TEXT]<0>. The length has to be checked on the item itself, as is done below.
    EXPECT_EQ(itemNames(argumentsOf<FetchArguments>(c.bytes)), c.items) << c.bytes;
  }
  const FetchArguments args = argumentsOf<FetchArguments>("a FETCH 4,7:* (BODY[1.2]<10.20>)");
  EXPECT_EQ(formatSequenceSet(args.set), "4,7:*");
  // An ASSERT, because the following lines index the first item.
  ASSERT_EQ(args.items.size(), 1u);
  EXPECT_EQ(args.items[0].section.part, (std::vector<uint32_t>{1, 2}));
  // The first number is the origin and the second the length, so this asks for 20 bytes from
  // offset 10.
  EXPECT_EQ(args.items[0].partial, (Partial{10, 20}));
  // BODY[...] without PEEK marks the message as read.
  EXPECT_TRUE(setsSeen(args.items[0]));
}

TEST(ImapCommand, StoreModesAndFlagLists) {
  using Mode = StoreArguments::Mode;
  // The flags may stand in parentheses or bare, and several bare ones are allowed. An empty list
  // is valid as well: with FLAGS it replaces whatever the message had by nothing.
  static const struct {
    const char* bytes;
    Mode mode;
    bool silent;
    std::vector<std::string> flags;
  } kCases[] = {
      {"a STORE 1 FLAGS (\\Seen $Label1)", Mode::kReplace, false, {"\\Seen", "$Label1"}},
      {"a STORE 1 +FLAGS.SILENT \\Deleted", Mode::kAdd, true, {"\\Deleted"}},
      {"a STORE 1 -flags (\\Flagged)", Mode::kRemove, false, {"\\Flagged"}},
      {"a STORE 1 FLAGS ()", Mode::kReplace, false, {}},
      {"a STORE 1 +FLAGS \\Seen Junk", Mode::kAdd, false, {"\\Seen", "Junk"}},
  };
  for (const auto& c : kCases) {
    const StoreArguments args = argumentsOf<StoreArguments>(c.bytes);
    EXPECT_EQ(args.mode, c.mode) << c.bytes;
    EXPECT_EQ(args.silent, c.silent) << c.bytes;
    EXPECT_EQ(args.flags, c.flags) << c.bytes;
  }
}

// The parser rewrites many keys into a few kinds. UNSEEN becomes not(flag(\Seen)) and NEW becomes
// and(recent not(flag(\Seen))), so evaluating a search needs no case of its own for them. Two or
// more keys in a row are joined by one "and", while a single key stands alone, and parentheses
// around one key leave no trace.
TEST(ImapCommand, SearchKeysInTheirFewerKinds) {
  // 1-Feb-1994 is day 8797 since 1970-01-01.
  static const struct {
    const char* keys;
    const char* shown;
  } kCases[] = {
      {"ALL", "all"},
      {"SEEN UNSEEN", "and(flag(\\Seen) not(flag(\\Seen)))"},
      {"ANSWERED DELETED DRAFT FLAGGED",
       "and(flag(\\Answered) flag(\\Deleted) flag(\\Draft) flag(\\Flagged))"},
      {"UNANSWERED UNDELETED UNDRAFT UNFLAGGED",
       "and(not(flag(\\Answered)) not(flag(\\Deleted)) not(flag(\\Draft)) not(flag(\\Flagged)))"},
      {"KEYWORD $Junk UNKEYWORD Work", "and(flag($Junk) not(flag(Work)))"},
      {"NEW", "and(recent not(flag(\\Seen)))"},
      {"OLD RECENT", "and(not(recent) recent)"},
      {"FROM alice TO \"bob x\" CC c BCC d SUBJECT {3}\r\nhi!",
       "and(header(From:alice) header(To:bob x) header(Cc:c) header(Bcc:d) header(Subject:hi!))"},
      {"HEADER X-Spam \"\"", "header(X-Spam:)"},
      {"BODY cat TEXT dog", "and(body(cat) text(dog))"},
      {"BEFORE 1-Feb-1994 ON \"01-Feb-1994\" SINCE 1-feb-1994",
       "and(before(8797) on(8797) since(8797))"},
      {"SENTBEFORE 1-Feb-1994 SENTON 1-Feb-1994 SENTSINCE 1-Feb-1994",
       "and(sentbefore(8797) senton(8797) sentsince(8797))"},
      {"LARGER 100 SMALLER 4294967295", "and(larger(100) smaller(4294967295))"},
      {"1:3,* UID 5:*", "and(seq(1:3,*) uid(5:*))"},
      {"OR SEEN (FLAGGED NOT DRAFT)", "or(flag(\\Seen) and(flag(\\Flagged) not(flag(\\Draft))))"},
      {"NOT (OR 1 2)", "not(or(seq(1) seq(2)))"},
      {"(SEEN)", "flag(\\Seen)"},
  };
  // No CRLF is appended, so each row also shows that the last key may run to the very end of the
  // input.
  for (const auto& c : kCases) {
    const std::string bytes = std::string("a SEARCH ") + c.keys;
    // OR takes exactly the next two keys, and a parenthesized group counts as one of them. "OR
    // SEEN (FLAGGED NOT DRAFT)" therefore gives an "or" of a flag and an "and".
    EXPECT_EQ(show(argumentsOf<SearchArguments>(bytes).key), c.shown) << bytes;
  }
}

TEST(ImapCommand, SearchCharsetUtf8OrAsciiAndNoForAnyOther) {
  // The literal's 4 bytes end in a lone 0xC3, which is the start of an unfinished UTF-8 character.
  // It is accepted, so a literal's content is not checked against the charset here. The charset
  // name is returned in capitals.
  const SearchArguments args =
      argumentsOf<SearchArguments>("a SEARCH CHARSET utf-8 SUBJECT {4}\r\n\xC3\xA9t\xC3");
  EXPECT_EQ(args.charset, "UTF-8");
  EXPECT_EQ(argumentsOf<SearchArguments>("a SEARCH CHARSET US-ASCII ALL").charset, "US-ASCII");
  // A key named like the charset word stays a key.
  EXPECT_EQ(show(argumentsOf<SearchArguments>("a SEARCH CC charset").key), "header(Cc:charset)");
  // An unsupported charset is not a syntax error, so the answer is NO instead of BAD. The code is
  // stored without its square brackets and lists the charsets that would have been accepted.
  const ParseError error = refused("a9 SEARCH CHARSET ISO-8859-1 TEXT x");
  EXPECT_EQ(error.tag, "a9");
  EXPECT_EQ(error.status, Status::kNo);
  EXPECT_EQ(error.code, "BADCHARSET (UTF-8 US-ASCII)");
}

TEST(ImapCommand, AppendWithFlagsDateAndLiteralKeepsTheMessageBytes) {
  // The message contains CRLFs and an empty line, and its 19 bytes are announced by size. Only the
  // CRLF added after it ends the command.
  const std::string message = "From: a@b\r\n\r\nline\r\n";
  AppendArguments args = argumentsOf<AppendArguments>(
      "a APPEND INBOX (\\Seen \\Draft) \" 7-Feb-1994 21:52:25 -0800\" {" +
      std::to_string(message.size()) + "}\r\n" + message + "\r\n");
  EXPECT_EQ(args.mailbox, "INBOX");
  EXPECT_EQ(args.flags, (std::vector<std::string>{"\\Seen", "\\Draft"}));
  // The date is optional, and the next two lines dereference it.
  ASSERT_TRUE(args.internalDate);
  // 21:52:25 at -0800 is 05:52:25 UTC on 8 February: 8804 days of 86400 seconds plus 21145 gives
  // this number.
  EXPECT_EQ(args.internalDate->seconds, 760686745);
  // The offset is in signed minutes, so -0800 is -(8 * 60).
  EXPECT_EQ(args.internalDate->utcOffsetMinutes, -480);
  EXPECT_EQ(args.message, message);

  // Without flags and date, the fields must be empty instead of holding some default, so the code
  // that stores the message can tell that nothing was given.
  args = argumentsOf<AppendArguments>("a APPEND Sent {3+}\r\nabc");
  EXPECT_TRUE(args.flags.empty());
  EXPECT_FALSE(args.internalDate);
  EXPECT_EQ(args.message, "abc");
  // RFC 6855's UTF8 data, whose literal8 may hold NUL.
  args = argumentsOf<AppendArguments>(std::string("a APPEND x UTF8 (~{3}\r\na\0b)", 27));
  // The lengths 27 and 3 are written out because the NUL inside the message would otherwise end
  // the C string early.
  EXPECT_TRUE(args.utf8);
  EXPECT_EQ(args.message, std::string("a\0b", 3));
}

TEST(ImapCommand, AppendHeadForStreamingTheMessage) {
  // parseAppendStart is given the command only up to the line that announces the message, so the
  // message itself can be passed on as it arrives instead of being collected in memory first.
  std::optional<AppendStart> start = parseAppendStart("a1 APPEND Drafts (\\Draft) {310}\r\n");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->tag, "a1");
  EXPECT_EQ(start->mailbox, "Drafts");
  EXPECT_EQ(start->flags, (std::vector<std::string>{"\\Draft"}));
  // The values are the size, whether the client waits for a go-ahead before sending, and whether
  // the literal was marked with "~". {310} waits, while {5+} further down doesn't.
  EXPECT_EQ(start->literal, (LiteralAnnouncement{310, true, false}));
  EXPECT_FALSE(start->utf8);
  // The mailbox given as a literal of its own, then the message's.
  start = parseAppendStart("a2 append {4}\r\nWork \"1-Jan-2024 00:00:00 +0000\" {5+}\r\n");
  ASSERT_TRUE(start);
  // The head here spans two lines. The first literal is the mailbox and is consumed as part of the
  // head, so the announcement returned is the second one.
  EXPECT_EQ(start->mailbox, "Work");
  EXPECT_EQ(start->internalDate->seconds, 1704067200);
  EXPECT_EQ(start->literal, (LiteralAnnouncement{5, false, false}));
  start = parseAppendStart("a3 APPEND INBOX UTF8 (~{12}\r\n");
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->utf8);
  // After the message only the rest of the command is due: a closing parenthesis and line end in
  // the UTF8 form, a bare line end otherwise. The second argument says which form was begun.
  EXPECT_TRUE(isAppendEnd(")\r\n", true));
  EXPECT_FALSE(isAppendEnd("\r\n", true));
  EXPECT_TRUE(isAppendEnd("\r\n", false));
  EXPECT_FALSE(isAppendEnd(" {5}\r\n", false)) << "MULTIAPPEND is not announced";
  // Not the message's literal, or no APPEND: gathered as any command.
  for (const char* bytes :
       {"a4 APPEND {4}\r\n", "a5 LOGIN {5}\r\n", "a6 APPEND INBOX (\\Seen {3}\r\n",
        "a7 APPEND INBOX {3}\r\nabc\r\n", "a8 APPEND INBOX x {3}\r\n", "a9 APPEND INBOX\r\n"}) {
    // Each row fails for its own reason: the literal is the mailbox, the command isn't APPEND, the
    // flag list is still open, message bytes already follow the head, x is neither flags nor a
    // date, or no literal is announced.
    EXPECT_FALSE(parseAppendStart(bytes)) << bytes;
  }
}

TEST(ImapCommand, ListStatusEnableIdAndAuthenticateArguments) {
  ListArguments list = argumentsOf<ListArguments>("a LIST \"\" *");
  EXPECT_EQ(list.reference, "");
  // A wildcard needs no quotes, and a single pattern is returned as a list of one, so callers
  // handle both forms the same way.
  EXPECT_EQ(list.patterns, (std::vector<std::string>{"*"}));
  list = argumentsOf<ListArguments>(
      "a LIST (special-use) \"\" (\"INBOX\" %/x) RETURN (SPECIAL-USE CHILDREN)");
  // Option names come back in capitals however they were typed, so later code can compare them
  // directly. Patterns keep their spelling.
  EXPECT_EQ(list.selectOptions, (std::vector<std::string>{"SPECIAL-USE"}));
  EXPECT_EQ(list.patterns, (std::vector<std::string>{"INBOX", "%/x"}));
  EXPECT_EQ(list.returnOptions, (std::vector<std::string>{"SPECIAL-USE", "CHILDREN"}));
  EXPECT_EQ(argumentsOf<ListArguments>("a LSUB Archive/ %").patterns,
            (std::vector<std::string>{"%"}));

  const StatusArguments status =
      argumentsOf<StatusArguments>("a STATUS Drafts (UIDNEXT messages UNSEEN UIDVALIDITY RECENT)");
  EXPECT_EQ(status.mailbox, "Drafts");
  // The items stay in the order the client asked for them.
  EXPECT_EQ(status.items, (std::vector<StatusItem>{StatusItem::kUidNext, StatusItem::kMessages,
                                                   StatusItem::kUnseen, StatusItem::kUidValidity,
                                                   StatusItem::kRecent}));

  EXPECT_EQ(argumentsOf<EnableArguments>("a ENABLE utf8=accept CONDSTORE").capabilities,
            (std::vector<std::string>{"UTF8=ACCEPT", "CONDSTORE"}));

  // NIL in place of the list means no fields and is not an error.
  EXPECT_TRUE(argumentsOf<IdArguments>("a ID NIL").fields.empty());
  const IdArguments id = argumentsOf<IdArguments>("a ID (\"name\" \"mutt\" \"os\" NIL)");
  ASSERT_EQ(id.fields.size(), 2u);
  EXPECT_EQ(id.fields[0], (std::pair<std::string, std::optional<std::string>>{"name", "mutt"}));
  // A NIL value is kept apart from an empty string: the field is present, but its value is
  // nullopt.
  EXPECT_FALSE(id.fields[1].second);

  AuthenticateArguments auth = argumentsOf<AuthenticateArguments>("a AUTHENTICATE plain");
  EXPECT_EQ(auth.mechanism, "PLAIN");
  // A mechanism alone means that the server still has to ask for the response, which is different
  // from an empty one.
  EXPECT_FALSE(auth.initialResponse);
  auth = argumentsOf<AuthenticateArguments>("a AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==");
  // The response stays in base64. Parsing the command doesn't decode it; that is the work of
  // decodePlainResponse.
  EXPECT_EQ(auth.initialResponse, "AGFsaWNlAHNlY3JldA==");
  // A single "=" is how a client sends an initial response of zero length. It is passed through as
  // typed, so it can't be confused with no response.
  EXPECT_EQ(argumentsOf<AuthenticateArguments>("a AUTHENTICATE PLAIN =").initialResponse, "=");

  const CopyArguments copy = argumentsOf<CopyArguments>("a MOVE 2:4 \"Trash\"");
  EXPECT_EQ(formatSequenceSet(copy.set), "2:4");
  EXPECT_EQ(copy.mailbox, "Trash");
}

TEST(ImapCommand, MalformedCommandsAnswerBadWithTheirTag) {
  // A row whose tag can't be read expects "*", since there is then no tag to answer with. The
  // oversized literal number must give the same "literal longer" error as a merely too large one,
  // and not wrap round to a small size.
  static const struct {
    // A std::string, because one row contains a NUL that a C string would stop at.
    std::string bytes;
    const char* tag;
    const char* text;  // a piece of the text
  } kCases[] = {
      {"", "*", "tag"},
      {"\r\n", "*", "tag"},
      {"+ NOOP", "*", "tag"},
      {"a1", "a1", "argument"},
      {"a1 FROB", "a1", "unknown command"},
      {"a1 NOOP now", "a1", "too many"},
      {"a1 UID NOOP", "a1", "no command"},
      {"a1 UID", "a1", "argument"},
      {"a1 LOGIN alice", "a1", "argument"},
      {"a1 LOGIN alice {10}\r\nabc", "a1", "literal longer"},
      {"a1 LOGIN alice {99999999999999999999999}\r\nabc", "a1", "literal longer"},
      {"a1 LOGIN alice {3}abc", "a1", "CRLF"},
      {"a1 LOGIN alice {3}\r\na\0c"s, "a1", "NUL"},
      {"a1 SELECT \"INBOX", "a1", "unterminated"},
      {"a1 SELECT \"a\\b\"", "a1", "escape"},
      {"a1 SELECT \"\xC3(\"", "a1", "UTF-8"},
      {"a1 SELECT caf\xC3\xA9", "a1", ""},
      {"a1 FETCH 0 FLAGS", "a1", "sequence set"},
      {"a1 FETCH 1: FLAGS", "a1", "sequence set"},
      {"a1 FETCH 1 (FLAGS", "a1", ""},
      {"a1 FETCH 1 BODY[MIME]", "a1", "section"},
      {"a1 FETCH 1 BODY[0]", "a1", "0"},
      {"a1 FETCH 1 BODY[]<1.0>", "a1", "0"},
      {"a1 FETCH 1 BODY[HEADER.FIELDS (a:b)]", "a1", "field name"},
      {"a1 FETCH 1 RFC822.BODY", "a1", "unknown fetch item"},
      {"a1 STORE 1 FLAG (\\Seen)", "a1", "FLAGS"},
      {"a1 SEARCH", "a1", "argument"},
      {"a1 SEARCH FOO", "a1", "unknown search key"},
      {"a1 SEARCH BEFORE 30-Feb-2020", "a1", "date"},
      {"a1 SEARCH OR SEEN", "a1", "argument"},
      {"a1 SEARCH " + std::string(100, '(') + "ALL" + std::string(100, ')'), "a1", "deep"},
      {"a1 SEARCH " +
           [] {
             // Each NOT nests one key in another just as a parenthesis does, so the depth limit
             // has to count both. Without it, a short line could build a key so deep that walking
             // it recursively, as show does, runs out of stack.
             std::string nots;
             for (int i = 0; i < 1000; ++i) nots += "NOT ";
             return nots;
           }() +
           "ALL",
       "a1", "deep"},
      {"a1 APPEND INBOX", "a1", "argument"},
      {"a1 APPEND INBOX \"31-Dec-1999 25:00:00 +0000\" {1}\r\nx", "a1", "date-time"},
      {"a1 STATUS INBOX (DELETED)", "a1", "status item"},
      {"a1 AUTHENTICATE PLAIN a!b", "a1", ""},
      {"a1 ID (\"a\")", "a1", ""},
      {"a1 ENABLE", "a1", "argument"},
      {"a1 LIST \"\" * (X)", "a1", "RETURN"},
  };
  for (const auto& c : kCases) {
    const ParseError error = refused(c.bytes);
    EXPECT_EQ(error.tag, c.tag) << c.bytes;
    EXPECT_EQ(error.status, Status::kBad) << c.bytes;
    std::string lower = error.text;
    // Both texts are lowered, so the wording may change its capitals without breaking the test.
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string want = c.text;
    for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // An empty piece is found in any text, so rows with "" check only the tag and the status.
    EXPECT_NE(lower.find(want), std::string::npos) << c.bytes << " gave " << error.text;
    // The text goes on one response line.
    for (const char ch : error.text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.bytes;
  }
}

// RFC 7162, 4731, 5258, 5819, 8438: what resyncing clients send.
TEST(ImapCommand, CondstoreQresyncAndEsearchArguments) {
  const MailboxArguments plain = argumentsOf<MailboxArguments>("a SELECT INBOX");
  EXPECT_FALSE(plain.condstore || plain.qresync);
  EXPECT_TRUE(argumentsOf<MailboxArguments>("a EXAMINE INBOX (condstore)").condstore);
  // value() throws if the set is malformed, so a typing mistake in the table below fails the test
  // at once.
  const auto set = [](const char* text) { return parseSequenceSet(text).value(); };
  static const struct {
    const char* bytes;
    // The values follow the order on the wire: UIDVALIDITY, modseq, then the optional known UIDs
    // and the optional pair of matching sequence and UID sets. The last row leaves out the known
    // UIDs but gives the pair, which the parser recognizes by its parenthesis.
    QresyncParameters want;
  } kSelects[] = {
      {"a SELECT INBOX (QRESYNC (67890007 90060115194045000))",
       {67890007, 90060115194045000, std::nullopt, std::nullopt}},
      {"a SELECT INBOX (QRESYNC (1 2 41:211,214:541))",
       {1, 2, set("41:211,214:541"), std::nullopt}},
      {"a SELECT INBOX (CONDSTORE QRESYNC (1 2 1:* (1:3,5 4,7:9,12)))",
       {1, 2, set("1:*"), std::pair{set("1:3,5"), set("4,7:9,12")}}},
      {"a SELECT INBOX (QRESYNC (1 2 (3 9)))", {1, 2, std::nullopt, std::pair{set("3"), set("9")}}},
  };
  for (const auto& c : kSelects) {
    EXPECT_EQ(argumentsOf<MailboxArguments>(c.bytes).qresync, c.want) << c.bytes;
  }

  const FetchArguments changed =
      argumentsOf<FetchArguments>("a UID FETCH 1:* (FLAGS MODSEQ) (CHANGEDSINCE 12345 VANISHED)");
  EXPECT_EQ(changed.changedSince, 12345u);
  // VANISHED is valid only in UID FETCH and together with CHANGEDSINCE. The refused rows below
  // leave out one of the two at a time.
  EXPECT_TRUE(changed.vanished);
  // back() works because the UID item that UID FETCH adds goes to the front.
  EXPECT_EQ(changed.items.back().kind, FetchItem::Kind::kModseq);
  EXPECT_EQ(argumentsOf<FetchArguments>("a FETCH 1 FAST (changedsince 9)").changedSince, 9u);
  // Zero is allowed here, although CHANGEDSINCE refuses it. The field is therefore optional, as a
  // plain 0 couldn't be told from a missing modifier.
  EXPECT_EQ(
      argumentsOf<StoreArguments>("a STORE 1:3 (UNCHANGEDSINCE 0) +FLAGS \\Seen").unchangedSince,
      0u);
  EXPECT_FALSE(argumentsOf<StoreArguments>("a STORE 1 FLAGS ()").unchangedSince);

  const SearchArguments esearch =
      argumentsOf<SearchArguments>("a UID SEARCH RETURN (MIN COUNT) CHARSET UTF-8 MODSEQ 5");
  EXPECT_EQ(esearch.returnOptions, (std::vector<std::string>{"MIN", "COUNT"}));
  EXPECT_EQ(esearch.charset, "UTF-8");
  EXPECT_EQ(show(esearch.key), "modseq(5)");
  // RETURN with an empty list and no RETURN at all must stay distinguishable: the first still asks
  // for the extended form of the response. Hence an empty vector here and nullopt below.
  EXPECT_EQ(argumentsOf<SearchArguments>("a SEARCH RETURN () ALL").returnOptions,
            std::vector<std::string>{});
  EXPECT_FALSE(argumentsOf<SearchArguments>("a SEARCH ALL").returnOptions);
  // The flag name and the entry type before the number must be read past without being taken for
  // search keys. Only the number shows, and SEEN is then parsed as the next key.
  EXPECT_EQ(
      show(argumentsOf<SearchArguments>("a SEARCH MODSEQ \"/flags/\\\\draft\" all 620162338 SEEN")
               .key),
      "and(modseq(620162338) flag(\\Seen))");

  const ListArguments list = argumentsOf<ListArguments>(
      "a LIST (SUBSCRIBED RECURSIVEMATCH) \"\" (INBOX %) RETURN (CHILDREN STATUS (MESSAGES "
      "HIGHESTMODSEQ SIZE))");
  EXPECT_EQ(list.patterns, (std::vector<std::string>{"INBOX", "%"}));
  // STATUS carries its own parenthesized list. Its items go to statusItems, and only the word
  // itself stays among the return options.
  EXPECT_EQ(list.returnOptions, (std::vector<std::string>{"CHILDREN", "STATUS"}));
  EXPECT_EQ(list.statusItems,
            (std::vector<StatusItem>{StatusItem::kMessages, StatusItem::kHighestModseq,
                                     StatusItem::kSize}));

  static const struct {
    const char* bytes;
    // Matched with its letter case here, unlike in the test before, so "nknown" leaves off the
    // first letter to fit either spelling. A repeated parameter or modifier gets the same message
    // as an unknown one. The modseq 9223372036854775808 is 2^63, one more than a signed 64-bit
    // number can hold.
    const char* text;  // a piece of the text
  } kRefused[] = {
      {"a SELECT INBOX ()", "select parameter"},
      {"a SELECT INBOX (FOO)", "nknown select parameter"},
      {"a SELECT INBOX (QRESYNC (0 5))", "UIDVALIDITY is 0"},
      {"a SELECT INBOX (QRESYNC (1 0))", "modseq is 0"},
      {"a SELECT INBOX (QRESYNC (1 9223372036854775808))", "too large"},
      {"a SELECT INBOX (QRESYNC (1 2 (1:3)))", "space"},
      {"a SELECT INBOX (QRESYNC (1 2) QRESYNC (1 2))", "nknown select parameter"},
      {"a FETCH 1 FLAGS (CHANGEDSINCE 5 VANISHED)", "VANISHED"},
      {"a UID FETCH 1 FLAGS (VANISHED)", "VANISHED"},
      {"a FETCH 1 FLAGS (CHANGEDSINCE 0)", "modseq is 0"},
      {"a FETCH 1 FLAGS (CHANGEDSINCE 1 CHANGEDSINCE 2)", "nknown fetch modifier"},
      {"a STORE 1 (SINCE 5) FLAGS ()", "store modifier"},
      {"a SEARCH RETURN (SAVE) ALL", "return option"},
      {"a SEARCH MODSEQ \"/flags/x\" sometimes 5", "entry type"},
      {"a LIST \"\" * RETURN (STATUS)", "space"},
      {"a LIST \"\" * RETURN (STATUS (MESSAGES) STATUS (UNSEEN))", "twice"},
  };
  for (const auto& c : kRefused) {
    const ParseError error = refused(c.bytes);
    EXPECT_EQ(error.status, Status::kBad) << c.bytes;
    EXPECT_NE(error.text.find(c.text), std::string::npos) << c.bytes << " gave " << error.text;
  }
}

// These checks tell the code that reads lines whether more bytes belong to the command before it
// is parsed.
TEST(ImapFraming, LiteralAnnouncementsAtTheEndOfALine) {
  static const struct {
    const char* line;
    // A number too big for 64 bits is held at UINT64_MAX instead of wrapping, so a size limit will
    // still catch it. The announcement must be the last thing before the line end, which is why
    // "{5}" in quotes and {5}x give nullopt.
    std::optional<LiteralAnnouncement> literal;
  } kCases[] = {
      {"a LOGIN {5}\r\n", LiteralAnnouncement{5, true, false}},
      {"a LOGIN {5}", LiteralAnnouncement{5, true, false}},
      {"a APPEND x {310+}\n", LiteralAnnouncement{310, false, false}},
      {"a APPEND x UTF8 (~{12}\r\n", LiteralAnnouncement{12, true, true}},
      {"{0}\r\n", LiteralAnnouncement{0, true, false}},
      {"a LOGIN {99999999999999999999999}\r\n", LiteralAnnouncement{UINT64_MAX, true, false}},
      {"a LOGIN \"{5}\"\r\n", std::nullopt},
      {"a LOGIN {5\r\n", std::nullopt},
      {"a LOGIN {}\r\n", std::nullopt},
      {"a LOGIN {+}\r\n", std::nullopt},
      {"a LOGIN {5}x\r\n", std::nullopt},
      {"a LOGIN {-5}\r\n", std::nullopt},
      {"a NOOP\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(literalAtEnd(c.line), c.literal) << c.line;
  // The word ends IDLE in any letter case, but not with anything after it.
  EXPECT_TRUE(isIdleDone("done"));
  EXPECT_FALSE(isIdleDone("DONE x"));
}

TEST(ImapSequenceSet, ParsesFormatsAndRefusesMalformedSets) {
  // Each text must come back unchanged, including the reversed "3:1". Putting ranges in order is
  // left to the step that resolves the set against a mailbox.
  for (const char* text : {"1", "1:4,7,9:*", "*", "*:3", "4294967295", "3:1"}) {
    const std::optional<SequenceSet> set = parseSequenceSet(text);
    ASSERT_TRUE(set) << text;
    EXPECT_EQ(formatSequenceSet(*set), text);
  }
  // 4294967296 is one more than a 32-bit number can hold and must be refused, not wrapped to 0.
  for (const char* text : {"", "0", "1,", ",1", "1:", ":1", "1::2", "4294967296", "a", "1 2"}) {
    EXPECT_FALSE(parseSequenceSet(text)) << text;
  }
}

TEST(ImapSequenceSet, ResolvesAgainstAMailbox) {
  const auto numbers = [](const char* text, uint32_t messages) {
    return resolveSequenceNumbers(parseSequenceSet(text).value(), messages);
  };
  // The "*" stands for 5, the number of messages, so 2:* gives 2 to 5 and the 1 is sorted in
  // front.
  EXPECT_EQ(numbers("2:*,1", 5).numbers, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  // 4:2 is read as 2:4. The 3 is then already covered and is not listed twice, and "*" adds the 5.
  EXPECT_EQ(numbers("4:2,3,*", 5).numbers, (std::vector<uint32_t>{2, 3, 4, 5}));
  EXPECT_FALSE(numbers("1:*", 5).outOfRange);
  const ResolvedSet beyond = numbers("4:7", 5);
  // The numbers that do exist are still returned along with the flag, so the caller can choose
  // between refusing the command and acting on 4 and 5.
  EXPECT_TRUE(beyond.outOfRange);
  EXPECT_EQ(beyond.numbers, (std::vector<uint32_t>{4, 5}));
  // "1:*" in an empty mailbox names nothing and is no error; "1" is.
  EXPECT_FALSE(numbers("1:*", 0).outOfRange);
  EXPECT_TRUE(numbers("1:*", 0).numbers.empty());
  EXPECT_TRUE(numbers("1", 0).outOfRange);

  // The UIDs are in ascending order, and a message's position in the list, counted from 1, is its
  // sequence number. resolveUids returns those positions and not the UIDs.
  const std::vector<uint32_t> uids = {3, 8, 12, 559, 560};
  const auto byUid = [&](const char* text) {
    return resolveUids(parseSequenceSet(text).value(), uids);
  };
  EXPECT_EQ(byUid("1:10"), (std::vector<uint32_t>{1, 2}));
  // 12 is at position 3 and 8 at position 2, and the result is sorted. Nothing lies in 4:5, and
  // unlike a missing sequence number that is no error.
  EXPECT_EQ(byUid("12,4:5,8"), (std::vector<uint32_t>{2, 3}));
  // "n:*" holds the last message even when n is above every UID (6.4.8).
  EXPECT_EQ(byUid("600:*"), (std::vector<uint32_t>{5}));
  EXPECT_EQ(byUid("*"), (std::vector<uint32_t>{5}));
  // Overlapping ranges name each message once.
  EXPECT_EQ(byUid("1:*,1:*"), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(resolveUids(parseSequenceSet("1:*").value(), {}).empty());
  // The last argument is the highest UID and stands in for "*". 600:* thus becomes the range 560
  // to 600, which holds 560 but not 559.
  EXPECT_TRUE(contains(parseSequenceSet("600:*").value(), 560, 560));
  EXPECT_FALSE(contains(parseSequenceSet("600:*").value(), 559, 560));

  const std::vector<uint32_t> ascending = {1, 2, 3, 7, 9, 10};
  // The input is in ascending order. Neighbours join into ranges, so 1, 2, 3 become 1:3, the 7
  // stays alone, and even a pair such as 9 and 10 is written as a range.
  EXPECT_EQ(compactSet(ascending), "1:3,7,9:10");
  EXPECT_EQ(compactSet({}), "");
}

TEST(ImapDates, DateTimesBothWaysAndSearchDays) {
  // The formatted column differs from the text where the input was loose: a one-digit day is
  // padded with a space, also when it came as "01", and the month gets its capital.
  static const struct {
    const char* text;
    int64_t seconds;
    int offset;
    const char* formatted;
  } kCases[] = {
      {"17-Jul-1996 02:44:25 -0700", 837596665, -420, "17-Jul-1996 02:44:25 -0700"},
      {" 7-Feb-1994 21:52:25 -0800", 760686745, -480, " 7-Feb-1994 21:52:25 -0800"},
      {"7-feb-1994 21:52:25 -0800", 760686745, -480, " 7-Feb-1994 21:52:25 -0800"},
      {"01-Jan-1970 00:00:00 +0000", 0, 0, " 1-Jan-1970 00:00:00 +0000"},
      {"29-Feb-2024 23:59:59 +0530", 1709231399, 330, "29-Feb-2024 23:59:59 +0530"},
  };
  for (const auto& c : kCases) {
    const std::optional<message::MailDate> date = parseDateTime(c.text);
    ASSERT_TRUE(date) << c.text;
    // The seconds are UTC and the offset is kept beside them so that the local time can be written
    // back. 23:59:59 +0530 is stored as 18:29:59 UTC with 330 minutes.
    EXPECT_EQ(date->seconds, c.seconds) << c.text;
    EXPECT_EQ(date->utcOffsetMinutes, c.offset) << c.text;
    EXPECT_EQ(formatDateTime(*date), c.formatted);
  }
  for (const char* text :
       {"29-Feb-2023 00:00:00 +0000", "17-Jul-1996 24:00:00 +0000", "17-Jul-1996 02:44:25",
        "17-Jly-1996 02:44:25 +0000", "17-Jul-96 02:44:25 +0000", "17-Jul-1996 02:44:25 +0060",
        "17-Jul-1996 02:44:25 +0000 "}) {
    // The rows are a leap day in a common year, hour 24, no zone, a misspelled month, a two-digit
    // year, 60 minutes in the zone and a trailing space.
    EXPECT_FALSE(parseDateTime(text)) << text;
  }
  EXPECT_EQ(parseSearchDate("1-Feb-1994"), 8797);
  // A day before 1970 is negative, so -1 is a real answer and failure has to be reported as
  // nullopt.
  EXPECT_EQ(parseSearchDate("31-Dec-1969"), -1);
  EXPECT_FALSE(parseSearchDate("1-Feb-1994 "));
}

TEST(ImapPlain, CredentialsFromTheBase64Response) {
  // The literal is split after \xA9 because the c of "cret" would otherwise be read as another hex
  // digit of the escape. The length 14 is given because the string starts with a NUL.
  const std::optional<PlainCredentials> plain =
      decodePlainResponse(encodeBase64(std::string("\0alice\0s\xC3\xA9"
                                                   "cret",
                                                   14)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->authorizationId, "");
  EXPECT_EQ(plain->authenticationId, "alice");
  EXPECT_EQ(plain->password,
            "s\xC3\xA9"
            "cret");
  // The identity to act as comes first, then the one whose password is given. Swapping the two
  // would sign on the wrong user.
  EXPECT_EQ(decodePlainResponse(encodeBase64(std::string("admin\0bob\0pw", 12)))->authorizationId,
            "admin");
  // Refused are a lone "=", text without NULs, an empty password, an empty user, one NUL too many,
  // a space within the base64 and padding that isn't needed.
  for (const std::string& response :
       {std::string("="), encodeBase64("alice"), encodeBase64(std::string("\0alice\0", 7)),
        encodeBase64(std::string("\0\0pw", 4)), encodeBase64(std::string("a\0b\0c\0d", 7)),
        std::string("AGFsaWNl AHB3"), std::string("AGFsaWNlAHB3=")}) {
    EXPECT_FALSE(decodePlainResponse(response)) << response;
  }
  // Lengths 0 to 3 go through each padding case: "f" needs two signs, "fo" one and "foo" none. The
  // last value has a NUL and bytes above 0x7F.
  for (const std::string& bytes : {std::string(""), std::string("f"), std::string("fo"),
                                   std::string("foo"), std::string("\xFF\0\x80", 3)}) {
    EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes);
  }
  // "fo" encodes to Zm8=. The 9 differs from the 8 only in a bit that the padding drops, so
  // accepting it would give two spellings for the same bytes.
  EXPECT_FALSE(decodeBase64("Zm9=")) << "bits under the padding";
  // Nothing but padding may follow the first "=".
  EXPECT_FALSE(decodeBase64("Zg=a"));
}

}  // namespace
}  // namespace postrix::imap
