// SEARCH keys and FETCH items: their grammar (RFC 3501 6.4.4, 6.4.5) and
// the names FETCH responses give the items.
#include <algorithm>
#include <cctype>

#include "imap/Tokens.h"

namespace postrix::imap {
namespace detail {
namespace {

// Nesting of search keys ("(", NOT, OR) taken before the command is
// refused, so no input runs the parser out of stack.
constexpr int kMaxSearchDepth = 64;

// ---------------------------------------------------------------------------
// SEARCH keys (RFC 3501 6.4.4)

SearchKey flagKey(std::string flag, bool negated) {
  SearchKey key;
  key.kind = SearchKey::Kind::kFlag;
  key.text = std::move(flag);
  if (!negated) return key;
  // The finished kFlag key becomes the only child of a kNot, so evaluating a search needs no
  // separate kind for an unset flag.
  SearchKey no;
  no.kind = SearchKey::Kind::kNot;
  no.children.push_back(std::move(key));
  return no;
}

SearchKey kindKey(SearchKey::Kind kind) {
  SearchKey key;
  key.kind = kind;
  return key;
}

SearchKey notKey(SearchKey child) {
  SearchKey key = kindKey(SearchKey::Kind::kNot);
  key.children.push_back(std::move(child));
  return key;
}

// Reads a section from "[" through "]" and leaves the cursor behind it, where fetchItem looks for
// a partial. Part numbers come first, then an optional text word, then field names for the two
// HEADER.FIELDS forms.
Section section(Cursor& in) {
  using Text = Section::Text;
  Section result;
  in.expect('[', "\"[\"");
  // "[]" keeps the defaults, no part and Text::kNone, which stand for the whole message.
  if (in.take(']')) return result;
  // section-part: nz-number *("." nz-number)
  if (in.peek() >= '0' && in.peek() <= '9') {
    for (;;) {
      result.part.push_back(in.number("a part number", true));
      if (!in.take('.')) break;
      // The dot before a text word is consumed here as well: in "1.2.HEADER" the loop stores 1 and
      // 2, takes the second dot, sees "H" and stops with the cursor on the word.
      if (!(in.peek() >= '0' && in.peek() <= '9')) break;
    }
    if (in.take(']')) return result;
  }
  // Letters and dots are taken as one run, so "HEADER.FIELDS.NOT" arrives whole and cannot be
  // mistaken for "HEADER". Upper-casing it makes the comparisons below ignore letter case.
  const std::string word =
      upper(in.run([](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '.'; }));
  if (word == "HEADER") {
    result.text = Text::kHeader;
  } else if (word == "TEXT") {
    result.text = Text::kText;
  } else if (word == "MIME" && !result.part.empty()) {
    // MIME is accepted only after a part number; "BODY[MIME]" drops through to "bad section".
    result.text = Text::kMime;
  } else if (word == "HEADER.FIELDS" || word == "HEADER.FIELDS.NOT") {
    result.text = word == "HEADER.FIELDS" ? Text::kHeaderFields : Text::kHeaderFieldsNot;
    in.space();
    in.expect('(', "a header field list");
    // A name is read before ")" is looked for, and a space must separate one name from the next.
    for (;;) {
      std::string field = in.astring("a header field name");
      // RFC 5322's ftext: printable ASCII but the colon.
      if (!std::all_of(field.begin(), field.end(),
                       [](char c) { return c > 0x20 && c < 0x7F && c != ':'; })) {
        // Spaces, CR, LF and 8-bit bytes fail the test too, whether char is signed or not.
        // fetchItemName relies on this when it writes the name back into a response line.
        fail("bad header field name");
      }
      result.fields.push_back(std::move(field));
      if (in.take(')')) break;
      in.space();
    }
  } else {
    fail("bad section");
  }
  in.expect(']', "\"]\"");
  return result;
}

}  // namespace

// Recursive descent: reads exactly one key, with any keys nested in it, and leaves the cursor just
// behind. The first character tells a list or a sequence set; anything else is a keyword, looked
// up in the tables and then in the single tests. Separators between neighbouring keys belong to
// the caller.
SearchKey searchKey(Cursor& in, int depth) {
  // Depth 64 still passes and 65 is refused. Lists, NOT and OR must each hand on depth + 1, or the
  // bound on the stack no longer holds.
  if (depth > kMaxSearchDepth) fail("search keys nested too deep");
  using Kind = SearchKey::Kind;
  if (in.take('(')) {
    SearchKey all = kindKey(Kind::kAnd);
    for (;;) {
      all.children.push_back(searchKey(in, depth + 1));
      if (in.take(')')) break;
      in.space();
    }
    // Parentheses around one key add nothing, so "(SEEN)" yields the plain kFlag key. The child is
    // moved out of a local that is about to go.
    if (all.children.size() == 1) return std::move(all.children[0]);
    return all;
  }
  const char first = in.peek();
  if ((first >= '0' && first <= '9') || first == '*') {
    SearchKey key = kindKey(Kind::kSequenceSet);
    key.set = sequenceSet(in);
    return key;
  }
  const std::string word = in.keyword();
  if (word.empty()) fail("expected a search key");

  // An UN- key names the same flag as its positive twin, with negated set; flagKey then does the
  // wrapping.
  static constexpr struct {
    const char* word;
    const char* flag;
    bool negated;
  } kFlagKeys[] = {
      {"ANSWERED", "\\Answered", false}, {"DELETED", "\\Deleted", false},
      {"DRAFT", "\\Draft", false},       {"FLAGGED", "\\Flagged", false},
      {"SEEN", "\\Seen", false},         {"UNANSWERED", "\\Answered", true},
      {"UNDELETED", "\\Deleted", true},  {"UNDRAFT", "\\Draft", true},
      {"UNFLAGGED", "\\Flagged", true},  {"UNSEEN", "\\Seen", true},
  };
  for (const auto& k : kFlagKeys) {
    if (word == k.word) return flagKey(k.flag, k.negated);
  }
  // These are shorthand for HEADER: "FROM bob" gives the same key as "HEADER From bob".
  static constexpr struct {
    const char* word;
    const char* field;
  } kHeaderKeys[] = {
      {"BCC", "Bcc"}, {"CC", "Cc"}, {"FROM", "From"}, {"SUBJECT", "Subject"}, {"TO", "To"}};
  for (const auto& k : kHeaderKeys) {
    if (word == k.word) {
      in.space();
      SearchKey key = kindKey(Kind::kHeader);
      key.field = k.field;
      key.text = in.astring("a string");
      return key;
    }
  }
  static constexpr struct {
    const char* word;
    Kind kind;
  } kDateKeys[] = {{"BEFORE", Kind::kBefore}, {"ON", Kind::kOn},
                   {"SINCE", Kind::kSince},   {"SENTBEFORE", Kind::kSentBefore},
                   {"SENTON", Kind::kSentOn}, {"SENTSINCE", Kind::kSentSince}};
  for (const auto& k : kDateKeys) {
    if (word == k.word) {
      in.space();
      // "SINCE 1-Feb-1994" becomes kSince with day 8797: 24 years of 365 days, 6 leap days and the
      // 31 days of January.
      SearchKey key = kindKey(k.kind);
      key.day = searchDate(in);
      return key;
    }
  }
  if (word == "ALL") return kindKey(Kind::kAll);
  if (word == "RECENT") return kindKey(Kind::kRecent);
  if (word == "OLD") return notKey(kindKey(Kind::kRecent));
  if (word == "NEW") {
    SearchKey key = kindKey(Kind::kAnd);
    key.children.push_back(kindKey(Kind::kRecent));
    key.children.push_back(flagKey("\\Seen", true));
    return key;
  }
  if (word == "KEYWORD" || word == "UNKEYWORD") {
    in.space();
    return flagKey(std::string(in.atom("a keyword")), word == "UNKEYWORD");
  }
  if (word == "BODY" || word == "TEXT") {
    in.space();
    SearchKey key = kindKey(word == "BODY" ? Kind::kBody : Kind::kText);
    key.text = in.astring("a string");
    return key;
  }
  if (word == "HEADER") {
    in.space();
    SearchKey key = kindKey(Kind::kHeader);
    key.field = in.astring("a header field name");
    in.space();
    key.text = in.astring("a string");
    return key;
  }
  if (word == "LARGER" || word == "SMALLER") {
    in.space();
    SearchKey key = kindKey(word == "LARGER" ? Kind::kLarger : Kind::kSmaller);
    key.number = in.number("a size");
    return key;
  }
  if (word == "MODSEQ") {
    // RFC 7162: MODSEQ [entry-name entry-type-req] mod-sequence-valzer; the
    // entry names one flag's modseq, and a message has one for all.
    in.space();
    SearchKey key = kindKey(Kind::kModseq);
    // The modseq itself is a number, so a quote can only open the optional entry name. Name and
    // type are read past and not stored: MODSEQ "/flags/x" all 620 gives the same key as MODSEQ
    // 620.
    if (in.peekIs('"')) {
      in.quoted();
      in.space();
      const std::string type = upper(in.atom("an entry type"));
      if (type != "PRIV" && type != "SHARED" && type != "ALL") fail("bad entry type");
      in.space();
    }
    key.number = in.modseq("a modseq");
    return key;
  }
  if (word == "NOT") {
    in.space();
    // NOT covers only the one key after it: in "NOT SEEN FLAGGED", FLAGGED is left for the caller
    // to read.
    return notKey(searchKey(in, depth + 1));
  }
  if (word == "OR") {
    // OR takes two keys, so a longer alternative needs nesting or a list: "OR SEEN (DRAFT
    // FLAGGED)" is kOr of a kFlag and a kAnd.
    SearchKey key = kindKey(Kind::kOr);
    in.space();
    key.children.push_back(searchKey(in, depth + 1));
    in.space();
    key.children.push_back(searchKey(in, depth + 1));
    return key;
  }
  if (word == "UID") {
    in.space();
    // Same set syntax as a bare sequence set; only the kind says that the numbers are UIDs.
    SearchKey key = kindKey(Kind::kUid);
    key.set = sequenceSet(in);
    return key;
  }
  fail("unknown search key " + word);
}

// Reads one item and leaves the cursor behind it. The macros ALL, FAST and FULL are unknown here
// and would be refused, so the caller has to deal with them first.
FetchItem fetchItem(Cursor& in) {
  using Kind = FetchItem::Kind;
  const std::string word = in.keyword();
  FetchItem item;
  static constexpr struct {
    const char* word;
    Kind kind;
  } kSimple[] = {{"FLAGS", Kind::kFlags},
                 {"INTERNALDATE", Kind::kInternalDate},
                 {"RFC822.SIZE", Kind::kRfc822Size},
                 {"ENVELOPE", Kind::kEnvelope},
                 {"BODYSTRUCTURE", Kind::kBodyStructure},
                 {"UID", Kind::kUid},
                 {"RFC822", Kind::kRfc822},
                 {"RFC822.HEADER", Kind::kRfc822Header},
                 {"RFC822.TEXT", Kind::kRfc822Text},
                 {"MODSEQ", Kind::kModseq}};
  // Whole words are compared, so RFC822 and RFC822.SIZE do not clash, whatever the order of the
  // rows.
  for (const auto& k : kSimple) {
    if (word == k.word) {
      item.kind = k.kind;
      return item;
    }
  }
  // The bracket is only peeked at, because section() expects to consume it. Without one, BODY asks
  // for the structure, while BODY.PEEK goes on and is refused by section().
  if (word == "BODY" && !in.peekIs('[')) {
    item.kind = Kind::kBody;
    return item;
  }
  if (word != "BODY" && word != "BODY.PEEK") fail("unknown fetch item " + word);
  item.kind = Kind::kSection;
  item.peek = word == "BODY.PEEK";
  item.section = section(in);
  // "BODY[]<100.50>" gives origin 100 and count 50. Without "<" partial stays empty, which differs
  // from a partial starting at 0.
  if (in.take('<')) {
    Partial partial;
    partial.origin = in.number("a partial origin");
    in.expect('.', "\".\" in a partial");
    partial.count = in.number("a partial size", true);
    in.expect('>', "\">\"");
    item.partial = partial;
  }
  return item;
}

}  // namespace detail

using detail::isAstringChar;

// The counterpart of fetchItem: fixed names return straight from the switch, and only kSection
// goes on to be rebuilt piece by piece, in the order section() read it. A name changed here must
// still match the one in kSimple.
std::string fetchItemName(const FetchItem& item) {
  using Kind = FetchItem::Kind;
  switch (item.kind) {
    case Kind::kFlags:
      return "FLAGS";
    case Kind::kInternalDate:
      return "INTERNALDATE";
    case Kind::kRfc822Size:
      return "RFC822.SIZE";
    case Kind::kEnvelope:
      return "ENVELOPE";
    case Kind::kBody:
      return "BODY";
    case Kind::kBodyStructure:
      return "BODYSTRUCTURE";
    case Kind::kUid:
      return "UID";
    case Kind::kRfc822:
      return "RFC822";
    case Kind::kRfc822Header:
      return "RFC822.HEADER";
    case Kind::kRfc822Text:
      return "RFC822.TEXT";
    case Kind::kModseq:
      return "MODSEQ";
    case Kind::kSection:
      break;
  }
  using Text = Section::Text;
  std::string name = "BODY[";
  for (size_t i = 0; i < item.section.part.size(); ++i) {
    if (i > 0) name.push_back('.');
    name += std::to_string(item.section.part[i]);
  }
  const char* text = nullptr;
  switch (item.section.text) {
    case Text::kNone:
      break;
    case Text::kHeader:
      text = "HEADER";
      break;
    case Text::kHeaderFields:
      text = "HEADER.FIELDS";
      break;
    case Text::kHeaderFieldsNot:
      text = "HEADER.FIELDS.NOT";
      break;
    case Text::kText:
      text = "TEXT";
      break;
    case Text::kMime:
      text = "MIME";
      break;
  }
  if (text) {
    // The dot joins a part number to the word: part {1, 2} gives "1.2.HEADER", no part just
    // "HEADER".
    if (!item.section.part.empty()) name.push_back('.');
    name += text;
  }
  if (!item.section.fields.empty()) {
    name += " (";
    for (size_t i = 0; i < item.section.fields.size(); ++i) {
      if (i > 0) name.push_back(' ');
      // Field names come as astrings: an atom stays one, anything else is
      // quoted, as the client could have sent it.
      const std::string& field = item.section.fields[i];
      // all_of is true for an empty string, so emptiness is tested separately; an empty name must
      // appear as "" rather than vanish from the list.
      const bool atom = !field.empty() && std::all_of(field.begin(), field.end(), isAstringChar);
      if (atom) {
        name += field;
      } else {
        name.push_back('"');
        for (const char c : field) {
          // Inside quotes a quote or backslash needs a backslash before it: a"b is written "a\"b".
          if (c == '"' || c == '\\') name.push_back('\\');
          name.push_back(c);
        }
        name.push_back('"');
      }
    }
    name.push_back(')');
  }
  name.push_back(']');
  if (item.partial) name += "<" + std::to_string(item.partial->origin) + ">";
  return name;
}

bool setsSeen(const FetchItem& item) {
  using Kind = FetchItem::Kind;
  // peek counts for kSection alone, the one kind for which fetchItem sets it. RFC822.HEADER is
  // absent because it acts as a peek.
  return (item.kind == Kind::kSection && !item.peek) || item.kind == Kind::kRfc822 ||
         item.kind == Kind::kRfc822Text;
}

}  // namespace postrix::imap
