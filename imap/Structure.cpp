// ENVELOPE, BODY and BODYSTRUCTURE from a part map, and body sections as
// byte ranges (RFC 3501 6.4.5, 7.4.2).
#include "imap/Structure.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "message/HeaderText.h"

namespace postrix::imap {
namespace {

using message::ByteRange;
using message::PartInfo;
using message::PartKind;
using message::PartMap;

bool isAscii(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// ASCII letter case aside (names of fields, parameters and the like).
bool equalsNoCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A header text for the client: UTF-8 after UTF8=ACCEPT, else in RFC 2047
// form as it stood in the header.
std::string headerText(const ResponseWriter& out, std::string_view text) {
  if (out.utf8() || isAscii(text)) return std::string(text);
  return message::encodeHeaderText(text);
}

// nstring of a text: NIL when empty.
void textOrNil(ResponseWriter& out, std::string_view text) {
  if (text.empty()) {
    out.nil();
  } else {
    out.string(headerText(out, text));
  }
}

// RFC 5322's date-time: "Wed, 17 Jul 1996 02:23:25 -0700".
std::string rfc5322Date(const message::MailDate& date) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t local = date.seconds + int64_t{date.utcOffsetMinutes} * 60;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const year_month_day ymd{sys_days(std::chrono::days(days))};
  const int absolute = std::abs(date.utcOffsetMinutes);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %u %s %04d %02d:%02d:%02d %c%02d%02d",
                kDays[((days % 7) + 7) % 7], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60), date.utcOffsetMinutes < 0 ? '-' : '+',
                absolute / 60 % 100, absolute % 60);
  return text;
}

void addressList(ResponseWriter& out, const std::vector<message::MailAddress>& list) {
  if (list.empty()) {
    out.nil();
    return;
  }
  out.open();
  for (const message::MailAddress& address : list) {
    // (name adl mailbox host); host NIL would mark a group, so an address
    // without a domain has an empty one.
    out.glue().open();
    textOrNil(out, address.name);
    out.nil();
    const size_t at = address.address.rfind('@');
    if (at == std::string::npos) {
      out.string(address.address).string("");
    } else {
      out.string(address.address.substr(0, at)).string(address.address.substr(at + 1));
    }
    out.close();
  }
  out.close();
}

void messageId(ResponseWriter& out, const std::string& id) {
  if (id.empty()) {
    out.nil();
  } else {
    out.string("<" + id + ">");
  }
}

// The parts of a map as child lists, by index.
std::vector<std::vector<uint32_t>> childrenOf(const PartMap& map) {
  std::vector<std::vector<uint32_t>> children(map.parts.size());
  for (uint32_t i = 1; i < map.parts.size(); ++i) {
    const uint32_t parent = map.parts[i].parent;
    if (parent < i) children[parent].push_back(i);  // parents come first
  }
  return children;
}

// A parameter: its value as UTF-8 after UTF8=ACCEPT, else ASCII as it is
// and the rest in RFC 2231's form (name*, charset''percent-encoded).
void parameter(ResponseWriter& out, std::string_view name, std::string_view value) {
  if (out.utf8() || isAscii(value)) {
    out.string(upper(name)).string(value);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded = "utf-8''";
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || (c != '\0' && std::strchr("!#$&+-.^_`|~", c))) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[u >> 4]);
      encoded.push_back(kHex[u & 15]);
    }
  }
  out.string(upper(name) + "*").string(encoded);
}

void parameters(ResponseWriter& out, const PartInfo& part) {
  std::vector<std::pair<std::string_view, std::string_view>> list;
  for (const message::Parameter& p : part.parameters) list.emplace_back(p.name, p.value);
  // RFC 2045 5.2: a text part without a charset is US-ASCII.
  const bool charset = std::any_of(list.begin(), list.end(),
                                   [](const auto& p) { return equalsNoCase(p.first, "charset"); });
  if (part.kind == PartKind::kLeaf && part.type == "text" && !charset) {
    list.emplace_back("charset", "us-ascii");
  }
  if (list.empty()) {
    out.nil();
    return;
  }
  out.open();
  for (const auto& [name, value] : list) parameter(out, name, value);
  out.close();
}

// body-fld-dsp SP body-fld-lang SP body-fld-loc.
void dispositionLanguageLocation(ResponseWriter& out, const PartInfo& part) {
  if (part.disposition.empty()) {
    out.nil();
  } else {
    out.open().string(upper(part.disposition));
    if (part.fileName.empty()) {
      out.nil();
    } else {
      out.open();
      parameter(out, "filename", part.fileName);
      out.close();
    }
    out.close();
  }
  out.nil().nil();
}

class StructureWriter {
 public:
  StructureWriter(ResponseWriter& out, const PartMap& map, bool extended,
                  const LineCounter& countLines)
      : out_(out),
        map_(map),
        extended_(extended),
        countLines_(countLines),
        children_(childrenOf(map)) {}

  void body(uint32_t index) {
    const PartInfo& part = map_.parts[index];
    out_.open();
    if (part.kind == PartKind::kMultipart) {
      multipart(index, part);
    } else {
      single(index, part);
    }
    out_.close();
  }

  // A multipart without parts, or a map without any: an empty text part.
  void emptyText() {
    out_.open().string("TEXT").string("PLAIN").open().string("CHARSET").string("us-ascii");
    out_.close().nil().nil().string("7BIT").number(0).number(0).close();
  }

 private:
  void multipart(uint32_t index, const PartInfo& part) {
    if (children_[index].empty()) {
      out_.glue();
      emptyText();
    }
    for (const uint32_t child : children_[index]) {
      out_.glue();
      body(child);
    }
    out_.string(upper(part.subtype.empty() ? "mixed" : part.subtype));
    if (!extended_) return;
    parameters(out_, part);
    dispositionLanguageLocation(out_, part);
  }

  void single(uint32_t index, const PartInfo& part) {
    out_.string(upper(part.type.empty() ? "application" : part.type));
    out_.string(upper(part.subtype.empty() ? "octet-stream" : part.subtype));
    parameters(out_, part);
    textOrNil(out_, part.contentId.empty() ? "" : "<" + part.contentId + ">");
    textOrNil(out_, part.description);
    out_.string(upper(part.transferEncoding.empty() ? "7bit" : part.transferEncoding));
    out_.number(part.body.size());
    const bool message = part.kind == PartKind::kMessage && part.envelope < map_.envelopes.size();
    if (message) {
      writeEnvelope(out_, map_.envelopes[part.envelope]);
      if (children_[index].empty()) {
        emptyText();
      } else {
        body(children_[index][0]);
      }
      out_.number(countLines_ ? countLines_(part.body) : 0);
    } else if (part.type == "text") {
      out_.number(part.lines);
    }
    if (!extended_) return;
    out_.nil();  // body-fld-md5
    dispositionLanguageLocation(out_, part);
  }

  ResponseWriter& out_;
  const PartMap& map_;
  bool extended_;
  const LineCounter& countLines_;
  std::vector<std::vector<uint32_t>> children_;
};

// The end of the field line starting at pos (past its line break) and
// where the line's text ends.
std::pair<size_t, size_t> lineAt(std::string_view block, size_t pos) {
  const size_t newline = block.find('\n', pos);
  if (newline == std::string_view::npos) return {block.size(), block.size()};
  const size_t textEnd = newline > pos && block[newline - 1] == '\r' ? newline - 1 : newline;
  return {newline + 1, textEnd};
}

// Calls field(name, lines) for each field of block: lines are its line
// texts without line breaks (the first with its name).
template <class Field>
void forEachField(std::string_view block, Field&& field) {
  std::vector<std::string_view> lines;
  std::string_view name;
  bool have = false;
  const auto flush = [&] {
    if (have) field(name, lines);
    lines.clear();
    have = false;
  };
  for (size_t pos = 0; pos < block.size();) {
    const auto [next, textEnd] = lineAt(block, pos);
    const std::string_view line = block.substr(pos, textEnd - pos);
    pos = next;
    if (line.empty()) break;  // the empty line that ends the header
    if (line[0] == ' ' || line[0] == '\t') {
      if (have) lines.push_back(line);
      continue;
    }
    flush();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // no field: skipped
    name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    lines.push_back(line);
    have = true;
  }
  flush();
}

}  // namespace

void writeEnvelope(ResponseWriter& out, const message::Envelope& envelope) {
  out.open();
  if (envelope.date) {
    out.string(rfc5322Date(*envelope.date));
  } else {
    out.nil();
  }
  textOrNil(out, envelope.subject);
  addressList(out, envelope.from);
  addressList(out, envelope.sender.empty() ? envelope.from : envelope.sender);
  addressList(out, envelope.replyTo.empty() ? envelope.from : envelope.replyTo);
  addressList(out, envelope.to);
  addressList(out, envelope.cc);
  addressList(out, envelope.bcc);
  messageId(out, envelope.inReplyTo);
  messageId(out, envelope.messageId);
  out.close();
}

void writeBodyStructure(ResponseWriter& out, const PartMap& map, bool extended,
                        const LineCounter& countLines) {
  StructureWriter writer(out, map, extended, countLines);
  if (map.parts.empty()) {
    writer.emptyText();
  } else {
    writer.body(0);
  }
}

std::optional<ByteRange> sectionRange(const PartMap& map, const Section& section) {
  using Text = Section::Text;
  if (map.parts.empty()) return std::nullopt;
  const std::vector<std::vector<uint32_t>> children = childrenOf(map);
  // The part the numbers lead to, walked as RFC 3501 6.4.5 numbers them:
  // a multipart's parts from 1; a message/rfc822 part's numbers are those
  // of the message inside, whose body is part 1 when it is no multipart.
  uint32_t node = 0;
  bool isMessage = true;  // node stands for a whole message (the top one)
  for (const uint32_t number : section.part) {
    const PartInfo& part = map.parts[node];
    uint32_t body = node;  // the part whose parts the number counts
    if (!isMessage && part.kind == PartKind::kMessage) {
      if (children[node].empty()) return std::nullopt;
      body = children[node][0];
    } else if (!isMessage && part.kind != PartKind::kMultipart) {
      return std::nullopt;  // a leaf has no parts
    }
    if (map.parts[body].kind == PartKind::kMultipart) {
      if (number == 0 || number > children[body].size()) return std::nullopt;
      node = children[body][number - 1];
    } else {
      if (number != 1) return std::nullopt;
      node = body;
    }
    isMessage = false;
  }
  const PartInfo& part = map.parts[node];
  switch (section.text) {
    case Text::kNone:
      if (isMessage) return ByteRange{0, map.size};
      return part.body;
    case Text::kMime:
      if (isMessage) return std::nullopt;
      return part.header;
    case Text::kHeader:
    case Text::kHeaderFields:
    case Text::kHeaderFieldsNot:
    case Text::kText: {
      const PartInfo* message = &part;
      if (!isMessage) {
        if (part.kind != PartKind::kMessage || children[node].empty()) return std::nullopt;
        message = &map.parts[children[node][0]];
      }
      if (section.text == Text::kText) {
        // The text runs from the end of the header to the end of the
        // message; a message kept whole has no header.
        const uint64_t end = isMessage ? map.size : part.body.end;
        return ByteRange{
            std::min(message->header.end == 0 ? message->body.begin : message->header.end, end),
            end};
      }
      return message->header;
    }
  }
  return std::nullopt;
}

std::string selectHeaderFields(std::string_view headerBlock, const std::vector<std::string>& names,
                               bool exclude) {
  std::string out;
  out.reserve(headerBlock.size() + 2);
  forEachField(headerBlock, [&](std::string_view name, const std::vector<std::string_view>& lines) {
    const bool named = std::any_of(names.begin(), names.end(),
                                   [&](const std::string& n) { return equalsNoCase(n, name); });
    if (named == exclude) return;
    for (const std::string_view line : lines) {
      out += line;
      out += "\r\n";
    }
  });
  out += "\r\n";
  return out;
}

std::vector<std::string> headerFieldValues(std::string_view headerBlock, std::string_view name) {
  std::vector<std::string> values;
  forEachField(
      headerBlock, [&](std::string_view field, const std::vector<std::string_view>& lines) {
        if (!equalsNoCase(field, name)) return;
        std::string value(lines[0].substr(lines[0].find(':') + 1));
        for (size_t i = 1; i < lines.size(); ++i) value += lines[i];
        const size_t begin = value.find_first_not_of(" \t");
        const size_t end = value.find_last_not_of(" \t");
        values.push_back(begin == std::string::npos ? std::string()
                                                    : value.substr(begin, end - begin + 1));
      });
  return values;
}

ByteRange partialRange(uint64_t size, const std::optional<Partial>& partial) {
  if (!partial) return ByteRange{0, size};
  const uint64_t begin = std::min(partial->origin, size);
  const uint64_t end = size - begin < partial->count ? size : begin + partial->count;
  return ByteRange{begin, end};
}

}  // namespace postrix::imap
