// The command parser: RFC 3501 9's grammar and the extensions' additions,
// one function per command in the RFC's order, over a cursor that reads
// the protocol's tokens. Syntax errors are thrown inside as SyntaxError
// and become a ParseError at the top, so a rule reads like its ABNF.
#include <algorithm>
#include <cctype>

#include "imap/Tokens.h"

namespace postrix::imap {
namespace {

using namespace detail;

// RFC 2971 3.3's bounds on ID.
constexpr size_t kMaxIdFields = 30;
// The three limits are counted in bytes, since id() compares them with std::string sizes after
// each pair has been read. A value exactly at a limit passes and one more fails, so 30 pairs are
// accepted and the 31st is refused.
constexpr size_t kMaxIdFieldBytes = 30;
constexpr size_t kMaxIdValueBytes = 1024;

// ---------------------------------------------------------------------------
// The commands, in RFC 3501 6's order, then the extensions'

MailboxArguments mailboxArguments(Cursor& in) {
  // Each command function starts right after the command word, so it takes the separating space
  // itself, and it finishes with end() so that leftover bytes are an error rather than ignored.
  in.space();
  MailboxArguments args;
  args.mailbox = in.astring("a mailbox name");
  in.end();
  return args;
}

// SELECT and EXAMINE: mailbox [SP "(" select-param *(SP select-param) ")"]
// (RFC 4466), the parameters RFC 7162's CONDSTORE and QRESYNC.
MailboxArguments selectArguments(Cursor& in) {
  in.space();
  MailboxArguments args;
  args.mailbox = in.astring("a mailbox name");
  // A space after the mailbox commits to a parameter list: once it is taken, "(" is required, so a
  // trailing space alone is an error.
  if (in.take(' ')) {
    in.expect('(', "select parameters");
    for (;;) {
      const std::string word = upper(in.atom("a select parameter"));
      if (word == "CONDSTORE") {
        args.condstore = true;
      } else if (word == "QRESYNC" && !args.qresync) {
        in.space();
        in.expect('(', "QRESYNC parameters");
        QresyncParameters q;
        q.uidValidity = in.number("a UIDVALIDITY", true);
        in.space();
        q.modseq = in.modseq("a modseq", true);
        // Both remaining parts are optional and independent. "(7 90)" has neither, "(7 90 1:5)"
        // has known UIDs, "(7 90 (1 10))" has only the match pair, and "(7 90 1:5 (1 10))" has
        // both. The peek for "(" tells which one follows the space.
        if (in.take(' ')) {
          if (!in.peekIs('(')) {
            q.knownUids = sequenceSet(in);
            // Anything but ")" after the known UIDs must be a space and then the match data. If no
            // "(" follows that space, the expect(')') below fails.
            if (!in.peekIs(')')) in.space();
          }
          if (in.take('(')) {
            SequenceSet numbers = sequenceSet(in);
            in.space();
            SequenceSet uids = sequenceSet(in);
            in.expect(')', "\")\" after the sequence match data");
            q.sequenceMatch = std::pair{std::move(numbers), std::move(uids)};
          }
        }
        in.expect(')', "\")\" after the QRESYNC parameters");
        args.qresync = std::move(q);
      } else {
        fail("unknown select parameter " + word);
      }
      // The test for ")" comes after a parameter has been read, so the list has at least one and a
      // space is required between two.
      if (in.take(')')) break;
      in.space();
    }
  }
  in.end();
  return args;
}

AuthenticateArguments authenticate(Cursor& in) {
  in.space();
  AuthenticateArguments args;
  args.mechanism = upper(in.atom("a mechanism"));
  if (in.take(' ')) {
    // SASL-IR (RFC 4959): base64 / "=".
    const std::string_view response = in.run([](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
    });
    // run() may match nothing, and a space with no response after it must not look like a response
    // that was given but empty.
    if (response.empty()) fail("bad initial response");
    args.initialResponse = std::string(response);
  }
  in.end();
  return args;
}

LoginArguments login(Cursor& in) {
  LoginArguments args;
  in.space();
  args.user = in.astring("a user name");
  in.space();
  args.password = in.astring("a password");
  in.end();
  return args;
}

RenameArguments rename(Cursor& in) {
  RenameArguments args;
  in.space();
  args.from = in.astring("a mailbox name");
  in.space();
  args.to = in.astring("a mailbox name");
  in.end();
  return args;
}

// Shared by LIST's selection options and SEARCH's RETURN. "()" is allowed and gives an empty
// vector. The words are upper-cased but not checked against any set, so a caller that accepts only
// certain options must test them, as search() does.
std::vector<std::string> optionList(Cursor& in) {
  std::vector<std::string> options;
  in.expect('(', "an option list");
  if (in.take(')')) return options;
  for (;;) {
    options.push_back(upper(in.atom("an option")));
    if (in.take(')')) return options;
    in.space();
  }
}

// "(" status-att *(SP status-att) ")"
std::vector<StatusItem> statusItems(Cursor& in) {
  in.expect('(', "a list of status items");
  static constexpr struct {
    const char* word;
    StatusItem item;
  } kItems[] = {{"MESSAGES", StatusItem::kMessages}, {"RECENT", StatusItem::kRecent},
                {"UIDNEXT", StatusItem::kUidNext},   {"UIDVALIDITY", StatusItem::kUidValidity},
                {"UNSEEN", StatusItem::kUnseen},     {"HIGHESTMODSEQ", StatusItem::kHighestModseq},
                {"SIZE", StatusItem::kSize}};
  std::vector<StatusItem> items;
  for (;;) {
    const std::string word = upper(in.atom("a status item"));
    const auto* found = std::find_if(std::begin(kItems), std::end(kItems),
                                     [&](const auto& k) { return word == k.word; });
    if (found == std::end(kItems)) fail("unknown status item " + word);
    items.push_back(found->item);
    if (in.take(')')) break;
    in.space();
  }
  return items;
}

// LIST (RFC 3501 6.3.8, RFC 5258's extended form) and LSUB (6.3.9).
ListArguments list(Cursor& in, bool extended) {
  ListArguments args;
  in.space();
  if (extended && in.peekIs('(')) {
    args.selectOptions = optionList(in);
    in.space();
  }
  args.reference = in.astring("a reference name");
  in.space();
  // Several patterns are possible only in parentheses. Both branches fill the same vector, so
  // later code sees one pattern or many in the same shape.
  if (extended && in.take('(')) {
    for (;;) {
      args.patterns.push_back(in.listMailbox());
      if (in.take(')')) break;
      in.space();
    }
  } else {
    args.patterns.push_back(in.listMailbox());
  }
  if (extended && in.take(' ')) {
    if (in.keyword() != "RETURN") fail("expected RETURN");
    in.space();
    // return-option *(SP return-option), where STATUS takes its items
    // (RFC 5819).
    in.expect('(', "an option list");
    if (!in.take(')')) {
      for (;;) {
        std::string option = upper(in.atom("an option"));
        if (option == "STATUS") {
          // statusItems() does not return an empty vector, so a filled one proves that STATUS was
          // already read.
          if (!args.statusItems.empty()) fail("STATUS given twice");
          in.space();
          args.statusItems = statusItems(in);
        }
        // STATUS is recorded among the options as well as through its items, and it is pushed
        // after they are read because the push moves the string away.
        args.returnOptions.push_back(std::move(option));
        if (in.take(')')) break;
        in.space();
      }
    }
  }
  in.end();
  return args;
}

StatusArguments status(Cursor& in) {
  StatusArguments args;
  in.space();
  args.mailbox = in.astring("a mailbox name");
  in.space();
  args.items = statusItems(in);
  in.end();
  return args;
}

// APPEND mailbox [SP flag-list] [SP date-time] SP, and "UTF8" SP "(" where
// RFC 6855's form is used: all but the message's literal.
void appendHead(Cursor& in, AppendArguments& args) {
  in.space();
  args.mailbox = in.astring("a mailbox name");
  in.space();
  // The optional parts are told apart by their first byte: "(" starts flags, a quote starts the
  // date. Each takes its own trailing space, so the cursor is at the next part whichever were
  // present.
  if (in.peekIs('(')) {
    args.flags = flagList(in);
    in.space();
  }
  if (in.peekIs('"')) {
    args.internalDate = dateTime(in);
    in.space();
  }
  if (!in.peekIs('{') && !in.peekIs('~')) {
    if (in.keyword() != "UTF8") fail("expected the message as a literal");
    in.space();
    in.expect('(', "\"(\"");
    args.utf8 = true;
  }
}

// APPEND mailbox [SP flag-list] [SP date-time] SP (literal / "UTF8" SP
// "(" literal8 ")").
AppendArguments append(Cursor& in) {
  AppendArguments args;
  appendHead(in, args);
  args.message = in.literal(true);
  // Closes the parenthesis that appendHead() opened for the UTF8 form, which can be read only once
  // the message has been passed.
  if (args.utf8) in.expect(')', "\")\"");
  in.end();
  return args;
}

// Names are not checked against any known set here. At least one is required, and a trailing space
// fails because another atom must follow it.
EnableArguments enable(Cursor& in) {
  EnableArguments args;
  in.space();
  for (;;) {
    args.capabilities.push_back(upper(in.atom("a capability")));
    if (!in.take(' ')) break;
  }
  in.end();
  return args;
}

IdArguments id(Cursor& in) {
  IdArguments args;
  in.space();
  if (in.take('(')) {
    if (!in.take(')')) {
      for (;;) {
        std::string field = in.string();
        in.space();
        std::optional<std::string> value = in.nstring();
        if (field.size() > kMaxIdFieldBytes) fail("ID field name too long");
        // A NIL value is stored as an empty optional and has no length to check, unlike an empty
        // string, which stays a value.
        if (value && value->size() > kMaxIdValueBytes) fail("ID value too long");
        args.fields.emplace_back(std::move(field), std::move(value));
        if (args.fields.size() > kMaxIdFields) fail("too many ID fields");
        if (in.take(')')) break;
        in.space();
      }
    }
  } else if (in.keyword() != "NIL") {
    fail("expected a list or NIL");
  }
  in.end();
  return args;
}

// Reads the optional RETURN, then the optional CHARSET, then one or more keys separated by spaces,
// which are joined with AND.
SearchArguments search(Cursor& in) {
  SearchArguments args;
  in.space();
  SearchKey all;
  all.kind = SearchKey::Kind::kAnd;
  bool first = true;
  {
    // RFC 4731: RETURN (search-return-opts) before anything else.
    const std::string_view rest = in.rest();
    // The text is compared before anything is consumed, so when it does not match, the cursor
    // still stands at the first key. The space is part of the comparison, so a longer word that
    // begins with RETURN is left alone.
    if (rest.size() > 7 && equalsNoCase(rest.substr(0, 7), "RETURN ")) {
      in.keyword();
      in.space();
      std::vector<std::string> options = optionList(in);
      for (const std::string& option : options) {
        // optionList() accepts any word, so the valid ones are enforced here. An empty list passes
        // and leaves returnOptions empty.
        if (option != "MIN" && option != "MAX" && option != "ALL" && option != "COUNT") {
          fail("unknown search return option " + option);
        }
      }
      args.returnOptions = std::move(options);
      in.space();
    }
  }
  for (;;) {
    if (first && (in.peek() == 'C' || in.peek() == 'c')) {
      // CHARSET is a word of its own only before the first key.
      const std::string_view rest = in.rest();
      if (rest.size() > 8 && equalsNoCase(rest.substr(0, 8), "CHARSET ")) {
        in.keyword();
        in.space();
        args.charset = upper(in.astring("a charset"));
        if (args.charset != "UTF-8" && args.charset != "US-ASCII") {
          // This error sets its own status and response code, which parseCommand() copies into the
          // reply: the command is well formed but cannot be served, so the answer is NO and not
          // BAD.
          throw SyntaxError{"charset " + args.charset + " not supported", Status::kNo,
                            "BADCHARSET (UTF-8 US-ASCII)"};
        }
        in.space();
      }
    }
    // Cleared before the key is parsed, so a later CHARSET is handed to searchKey() like any other
    // word.
    first = false;
    all.children.push_back(searchKey(in, 1));
    if (!in.take(' ')) break;
  }
  in.end();
  // A single key is returned without the AND around it. "SEEN" gives just that key, while "SEEN
  // FLAGGED" gives an AND with two children.
  args.key = all.children.size() == 1 ? std::move(all.children[0]) : std::move(all);
  return args;
}

FetchArguments fetch(Cursor& in, bool uid) {
  using Kind = FetchItem::Kind;
  FetchArguments args;
  in.space();
  args.set = sequenceSet(in);
  in.space();
  auto add = [&](Kind kind) {
    FetchItem item;
    item.kind = kind;
    args.items.push_back(item);
  };
  if (in.take('(')) {
    for (;;) {
      args.items.push_back(fetchItem(in));
      if (in.take(')')) break;
      in.space();
    }
  } else {
    // A bare word may be a macro or an ordinary item, and this is known only after reading it. The
    // position is saved so that fetchItem() can read the same word again from its start.
    const size_t mark = in.position();
    const std::string word = in.keyword();
    // The macros build on each other: FAST gives three items, ALL adds the envelope for four, and
    // FULL adds the body for five. They are recognised only outside parentheses.
    if ((word == "ALL" || word == "FAST" || word == "FULL") && !in.peekIs('[')) {
      add(Kind::kFlags);
      add(Kind::kInternalDate);
      add(Kind::kRfc822Size);
      if (word != "FAST") add(Kind::kEnvelope);
      if (word == "FULL") add(Kind::kBody);
    } else {
      in.seek(mark);
      args.items.push_back(fetchItem(in));
    }
  }
  if (in.take(' ')) {
    // RFC 7162 3.1.4.1, 3.2.6: (CHANGEDSINCE n [VANISHED]).
    in.expect('(', "fetch modifiers");
    for (;;) {
      const std::string word = upper(in.atom("a fetch modifier"));
      // A repeated modifier fails the second half of its test and ends in the else branch, so each
      // can be given once.
      if (word == "CHANGEDSINCE" && !args.changedSince) {
        in.space();
        args.changedSince = in.modseq("a modseq", true);
      } else if (word == "VANISHED" && !args.vanished) {
        args.vanished = true;
      } else {
        fail("unknown fetch modifier " + word);
      }
      if (in.take(')')) break;
      in.space();
    }
    // Checked after the loop because the modifiers may come in either order: "(VANISHED
    // CHANGEDSINCE 5)" is as valid as the reverse.
    if (args.vanished && (!uid || !args.changedSince)) {
      fail("VANISHED goes with UID FETCH and CHANGEDSINCE");
    }
  }
  in.end();
  // A UID FETCH must report UIDs even when the client did not ask, so the item is put first unless
  // it is already there. UID FETCH 5 FLAGS becomes UID, FLAGS.
  if (uid && std::none_of(args.items.begin(), args.items.end(),
                          [](const FetchItem& i) { return i.kind == Kind::kUid; })) {
    FetchItem item;
    item.kind = Kind::kUid;
    args.items.insert(args.items.begin(), item);
  }
  return args;
}

StoreArguments store(Cursor& in) {
  using Mode = StoreArguments::Mode;
  StoreArguments args;
  in.space();
  args.set = sequenceSet(in);
  in.space();
  // A "(" here can only open the modifier, since the flag list comes after the FLAGS word.
  if (in.take('(')) {
    // RFC 7162 3.1.3: (UNCHANGEDSINCE n).
    if (upper(in.atom("a store modifier")) != "UNCHANGEDSINCE") fail("unknown store modifier");
    in.space();
    args.unchangedSince = in.modseq("a modseq");
    in.expect(')', "\")\" after the store modifier");
    in.space();
  }
  // The sign is taken before the word, so "+FLAGS.SILENT" and "FLAGS.SILENT" share the test below.
  // Without a sign, mode keeps its default.
  if (in.take('+')) {
    args.mode = Mode::kAdd;
  } else if (in.take('-')) {
    args.mode = Mode::kRemove;
  }
  const std::string word = in.keyword();
  if (word == "FLAGS.SILENT") {
    args.silent = true;
  } else if (word != "FLAGS") {
    fail("expected FLAGS");
  }
  in.space();
  // Flags may also come without parentheses, as in "+FLAGS \Seen \Deleted"; that form needs at
  // least one.
  if (in.peekIs('(')) {
    args.flags = flagList(in);
  } else {
    for (;;) {
      args.flags.push_back(flag(in));
      if (!in.take(' ')) break;
    }
  }
  in.end();
  return args;
}

CopyArguments copy(Cursor& in) {
  CopyArguments args;
  in.space();
  args.set = sequenceSet(in);
  in.space();
  args.mailbox = in.astring("a mailbox name");
  in.end();
  return args;
}

struct NameEntry {
  const char* word;
  CommandName name;
};
// Used in both directions: parseCommand() looks up the word and commandNameText() the name. Words
// must be in upper case, because the input is upper-cased and compared exactly. A command added
// here also needs a case in arguments(), and an entry in takesUid() if it may follow UID.
constexpr NameEntry kNames[] = {
    {"CAPABILITY", CommandName::kCapability},
    {"NOOP", CommandName::kNoop},
    {"LOGOUT", CommandName::kLogout},
    {"STARTTLS", CommandName::kStartTls},
    {"AUTHENTICATE", CommandName::kAuthenticate},
    {"LOGIN", CommandName::kLogin},
    {"SELECT", CommandName::kSelect},
    {"EXAMINE", CommandName::kExamine},
    {"CREATE", CommandName::kCreate},
    {"DELETE", CommandName::kDelete},
    {"RENAME", CommandName::kRename},
    {"SUBSCRIBE", CommandName::kSubscribe},
    {"UNSUBSCRIBE", CommandName::kUnsubscribe},
    {"LIST", CommandName::kList},
    {"LSUB", CommandName::kLsub},
    {"NAMESPACE", CommandName::kNamespace},
    {"STATUS", CommandName::kStatus},
    {"APPEND", CommandName::kAppend},
    {"ENABLE", CommandName::kEnable},
    {"IDLE", CommandName::kIdle},
    {"ID", CommandName::kId},
    {"CHECK", CommandName::kCheck},
    {"CLOSE", CommandName::kClose},
    {"UNSELECT", CommandName::kUnselect},
    {"EXPUNGE", CommandName::kExpunge},
    {"SEARCH", CommandName::kSearch},
    {"FETCH", CommandName::kFetch},
    {"STORE", CommandName::kStore},
    {"COPY", CommandName::kCopy},
    {"MOVE", CommandName::kMove},
};

// Picks the argument grammar for a command already found in kNames. Each path reaches end() before
// returning, so a command with trailing bytes is refused. Only EXPUNGE and FETCH parse differently
// after UID.
Arguments arguments(Cursor& in, CommandName name, bool uid) {
  using N = CommandName;
  switch (name) {
    case N::kCapability:
    case N::kNoop:
    case N::kLogout:
    case N::kStartTls:
    case N::kNamespace:
    case N::kIdle:
    case N::kCheck:
    case N::kClose:
    case N::kUnselect:
      in.end();
      return NoArguments{};
    case N::kExpunge:
      // Plain EXPUNGE takes nothing, while UID EXPUNGE must name the UIDs it applies to.
      if (!uid) {
        in.end();
        return NoArguments{};
      } else {
        in.space();
        UidExpungeArguments args{sequenceSet(in)};
        in.end();
        return args;
      }
    case N::kAuthenticate:
      return authenticate(in);
    case N::kLogin:
      return login(in);
    case N::kSelect:
    case N::kExamine:
      return selectArguments(in);
    case N::kCreate:
    case N::kDelete:
    case N::kSubscribe:
    case N::kUnsubscribe:
      return mailboxArguments(in);
    case N::kRename:
      return rename(in);
    case N::kList:
      return list(in, true);
    case N::kLsub:
      return list(in, false);
    case N::kStatus:
      return status(in);
    case N::kAppend:
      return append(in);
    case N::kEnable:
      return enable(in);
    case N::kId:
      return id(in);
    case N::kSearch:
      return search(in);
    case N::kFetch:
      return fetch(in, uid);
    case N::kStore:
      return store(in);
    case N::kCopy:
    case N::kMove:
      return copy(in);
  }
  // Reached only for a value with no case above. It must throw, because the function has no result
  // to return here.
  fail("unknown command");
}

bool takesUid(CommandName name) {
  using N = CommandName;
  return name == N::kCopy || name == N::kMove || name == N::kFetch || name == N::kSearch ||
         name == N::kStore || name == N::kExpunge;
}

}  // namespace

// Returns a string literal, so the pointer stays valid and the caller must not free it.
const char* commandNameText(CommandName name) {
  for (const NameEntry& entry : kNames) {
    if (entry.name == name) return entry.word;
  }
  return "?";
}

ParsedCommand parseCommand(std::string_view bytes) {
  Cursor in(bytes);
  const std::string_view tag = in.run(isTagChar);
  // Without a tag there is nothing to address the reply to, so the error carries "*" in its place.
  if (tag.empty()) return ParseError{"*", Status::kBad, "", "Missing or bad tag"};
  // Built before the try so that the tag is at hand in the handler; there only status, code and
  // text remain to be filled in.
  ParseError error{std::string(tag), Status::kBad, {}, {}};
  try {
    in.space();
    Command command;
    command.tag = std::string(tag);
    std::string word = upper(in.atom("a command"));
    // UID is a prefix and not a table entry, so "UID UID" is reported as an unknown command.
    if (word == "UID") {
      command.uid = true;
      in.space();
      word = upper(in.atom("a command after UID"));
    }
    const auto* entry = std::find_if(std::begin(kNames), std::end(kNames),
                                     [&](const NameEntry& e) { return word == e.word; });
    if (entry == std::end(kNames)) fail("unknown command " + word);
    if (command.uid && !takesUid(entry->name)) fail("UID " + word + " is no command");
    command.name = entry->name;
    command.arguments = arguments(in, command.name, command.uid);
    return command;
  } catch (SyntaxError& syntax) {
    error.status = syntax.status;
    error.code = std::move(syntax.code);
    error.text = std::move(syntax.text);
    // Bytes a client sent end up in the text: keep it printable ASCII, so
    // the response stays one line.
    for (char& c : error.text) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7F) c = '?';
    }
    // Cut after the replacement above, when each byte is one ASCII character, so the cut cannot
    // split one.
    if (error.text.size() > 100) error.text.resize(100);
    // The rule texts begin in lower case, as in "unknown command". By now the bytes are below
    // 0x7F, so toupper() does not get a negative value.
    if (!error.text.empty()) error.text[0] = static_cast<char>(std::toupper(error.text[0]));
    return error;
  }
}

// Reads backwards from the end of a line, so it needs no knowledge of the command before it. "a
// LOGIN {5+}" gives size 5 and not synchronizing. A line without a well-formed announcement at its
// end gives nullopt.
std::optional<LiteralAnnouncement> literalAtEnd(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  if (!line.ends_with('}')) return std::nullopt;
  line.remove_suffix(1);
  LiteralAnnouncement literal;
  if (line.ends_with('+')) {
    literal.synchronizing = false;
    line.remove_suffix(1);
  }
  size_t digits = 0;
  while (digits < line.size() && line[line.size() - 1 - digits] >= '0' &&
         line[line.size() - 1 - digits] <= '9') {
    ++digits;
  }
  // The middle test covers a line that is digits all the way to its start. It must come before the
  // last one, whose index would otherwise wrap below zero.
  if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{') {
    return std::nullopt;
  }
  for (const char d : line.substr(line.size() - digits)) {
    const uint64_t digit = static_cast<uint64_t>(d - '0');
    // Tests for overflow before multiplying and then saturates, so a huge size cannot wrap into a
    // small one. 18446744073709551615 still fits, while the same number ending in 6 stops at
    // UINT64_MAX.
    if (literal.size > (UINT64_MAX - digit) / 10) {
      literal.size = UINT64_MAX;
      break;
    }
    literal.size = literal.size * 10 + digit;
  }
  const size_t brace = line.size() - 1 - digits;
  literal.binary = brace > 0 && line[brace - 1] == '~';
  return literal;
}

bool isIdleDone(std::string_view line) { return equalsNoCase(line, "DONE"); }

// Recognises an APPEND from its first line, before the message has arrived. Anything else, syntax
// errors included, gives nullopt and not a ParseError.
std::optional<AppendStart> parseAppendStart(std::string_view bytes) {
  Cursor in(bytes);
  const std::string_view tag = in.run(isTagChar);
  if (tag.empty()) return std::nullopt;
  try {
    in.space();
    if (upper(in.atom("a command")) != "APPEND") return std::nullopt;
    AppendArguments args;
    appendHead(in, args);
    // Nothing may follow but the message's announcement and the line end.
    const std::string_view rest = in.rest();
    const std::optional<LiteralAnnouncement> literal = literalAtEnd(rest);
    const size_t open = rest.find('{');
    const size_t close = rest.find('}');
    // The first "{" must open what is left, with at most a "~" before it, and only line-end bytes
    // may follow the first "}". This ties the announcement found at the end to the one at the
    // start: "{3}x {5}" is refused.
    if (!literal || (open != 0 && !(open == 1 && rest[0] == '~')) ||
        rest.substr(close + 1).find_first_not_of("\r\n") != std::string_view::npos) {
      return std::nullopt;
    }
    AppendStart start;
    start.tag = std::string(tag);
    start.mailbox = std::move(args.mailbox);
    start.flags = std::move(args.flags);
    start.internalDate = args.internalDate;
    start.literal = *literal;
    start.utf8 = args.utf8;
    return start;
  } catch (const SyntaxError&) {
    return std::nullopt;
  }
}

// Checks what follows the message's bytes: the ")" that closes the UTF8 form, then nothing or one
// line end.
bool isAppendEnd(std::string_view rest, bool utf8) {
  if (utf8) {
    if (!rest.starts_with(')')) return false;
    rest.remove_prefix(1);
  }
  return rest.empty() || rest == "\r\n" || rest == "\n";
}

}  // namespace postrix::imap
