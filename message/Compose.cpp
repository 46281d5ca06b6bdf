// Composing the canonical skeleton of a message with GMime (Compose.h).
#include "message/Compose.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "message/Error.h"
#include "message/GMimeHolders.h"
#include "message/MediaTypes.h"

namespace postrix::message {
namespace {

using namespace detail;

constexpr std::string_view kCrlf = "\r\n";
// Bytes of UTF-8 per encoded word of a subject we encode ourselves: 42
// bytes are 56 base64 characters, and "Subject: =?UTF-8?B?" + 56 + "?="
// is 77 columns.
constexpr size_t kEncodedWordBytes = 42;

void randomBytes(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = getrandom(p, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw MessageError(std::string("no random bytes: ") + std::strerror(errno));
    }
    p += got;
    size -= static_cast<size_t>(got);
  }
}

bool isAtext(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool isDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (text[i + 1] == '.') return false;
    } else if (!isAtext(text[i])) {
      return false;
    }
  }
  return true;
}

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 126) return false;
  }
  return true;
}

// A message id as RFC 5322 3.6.4 writes it: "<" left "@" right ">", with
// no blank, control character, angle bracket or second "@" inside.
bool isMessageId(std::string_view id) {
  if (id.size() < 5 || id.front() != '<' || id.back() != '>') return false;
  const std::string_view inner = id.substr(1, id.size() - 2);
  const size_t at = inner.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == inner.size() ||
      inner.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  for (const char c : inner) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || c == '<' || c == '>') return false;
  }
  return true;
}

void requireAddress(const std::string& address) {
  bool ok = !address.empty();
  for (const char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || c == '<' || c == '>' || c == ',') ok = false;
  }
  if (!ok) throw std::invalid_argument("not an address: \"" + address + "\"");
}

// One line of text for a header: control characters become spaces.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = ' ';
  }
  return out;
}

// Whether a text holds something a reader would decode as an encoded word.
bool looksEncoded(std::string_view text) {
  const size_t start = text.find("=?");
  return start != std::string_view::npos && text.find("?=", start + 2) != std::string_view::npos;
}

// A text written wholly as base64 encoded words (RFC 2047), each cut at a
// character boundary: GMime writes an ASCII word that looks encoded as it
// stands, and readers would then decode it into something else.
std::vector<std::string> encodedWords(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    size_t take = std::min(text.size(), kEncodedWordBytes);
    while (take < text.size() && take > 0 &&
           (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) {
      --take;
    }
    if (take == 0) take = std::min(text.size(), kEncodedWordBytes);
    Base64Encoder base64;
    std::string encoded;
    base64.feed(text.substr(0, take), encoded);
    base64.finish(encoded);
    encoded.resize(encoded.size() - 2);  // one line, no CRLF
    words.push_back("=?UTF-8?B?" + encoded + "?=");
    text.remove_prefix(take);
  }
  return words;
}

// The raw value of a Subject of encoded words, one per folded line.
std::string encodedSubjectValue(std::string_view text) {
  std::string raw;
  for (const std::string& word : encodedWords(text)) raw += " " + word + "\n";
  return raw;
}

// "type/subtype", then parameters: both names RFC 2045 tokens.
bool isMediaType(std::string_view type) {
  static constexpr std::string_view kTokenCharacters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`{|}~";
  const std::string_view bare = type.substr(0, type.find(';'));
  const size_t slash = bare.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == bare.size()) return false;
  return bare.substr(0, slash).find_first_not_of(kTokenCharacters) == std::string_view::npos &&
         bare.substr(slash + 1).find_first_not_of(kTokenCharacters) == std::string_view::npos;
}

// A field as GMime writes it alone, through its line end, into stream
// (emptied first).
std::string writtenField(GMimeHeader* header, GMimeFormatOptions* format, GMimeStream* stream) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  g_byte_array_set_size(bytes, 0);
  g_mime_stream_reset(stream);
  g_mime_header_write_to_stream(header, format, stream);
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Whether a written field keeps within 78 columns a line: GMime does not
// count the field's name when it cuts a long word into encoded words.
bool fitsLines(std::string_view text) {
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find("\r\n", start), text.size());
    if (end - start > 78) return false;
    start = end + 2;
  }
  return true;
}

GMimeHeader* headerOf(GMimeObject* object, const char* name) {
  return g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
}

// Sets the Subject of message to subject (one line already) and answers
// the field as written: GMime's encoding of it, or encoded words of our
// own where GMime's would look encoded or run past the line limit.
std::string setSubject(GMimeMessage* message, const std::string& subject,
                       GMimeFormatOptions* format, GMimeStream* stream) {
  g_mime_message_set_subject(message, subject.c_str(), "UTF-8");
  GMimeHeader* header = headerOf(GMIME_OBJECT(message), "Subject");
  std::string written = writtenField(header, format, stream);
  if (looksEncoded(subject) || !fitsLines(written)) {
    g_mime_header_set_raw_value(header, encodedSubjectValue(subject).c_str());
    written = writtenField(header, format, stream);
  }
  return written;
}

void setHeader(GMimeObject* object, const char* name, const std::string& value) {
  g_mime_object_set_header(object, name, value.c_str(), "UTF-8");
}

void addMailbox(InternetAddressList* list, const NamedAddress& who, bool groupAllowed = false) {
  if (who.group && (!groupAllowed || who.name.empty())) {
    throw std::invalid_argument("a group needs a name and a field that takes groups");
  }
  if (!who.group) requireAddress(who.address);
  std::string name = oneLine(who.name);
  if (looksEncoded(name)) {
    const std::vector<std::string> words = encodedWords(name);
    name.clear();
    for (const std::string& word : words) name += (name.empty() ? "" : " ") + word;
  }
  InternetAddressPtr mailbox(who.group
                                 ? internet_address_group_new(name.c_str())
                                 : internet_address_mailbox_new(name.c_str(), who.address.c_str()));
  internet_address_set_charset(mailbox.get(), "UTF-8");
  internet_address_list_add(list, mailbox.get());
}

std::string joinValidIds(const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) {
    if (!isMessageId(id)) continue;
    if (!joined.empty()) joined += ' ';
    joined += id;
  }
  return joined;
}

void forceUtf8Parameter(GMimeParamList* list, const char* name) {
  if (GMimeParam* param = list ? g_mime_param_list_get_parameter(list, name) : nullptr) {
    g_mime_param_set_charset(param, "UTF-8");
  }
}

std::string headersOf(GMimeObject* object, GMimeFormatOptions* format) {
  GCharPtr text(g_mime_object_get_headers(object, format));
  return std::string(text ? text.get() : "") + std::string(kCrlf);
}

void requireBoundary(std::string_view boundary) {
  static constexpr std::string_view kBoundaryCharacters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'()+_,-./:=?";
  const bool ok = boundary.size() >= 3 && boundary.size() <= 70 && boundary.starts_with("=_") &&
                  boundary.find_first_not_of(kBoundaryCharacters) == std::string_view::npos;
  if (!ok) throw std::invalid_argument("not a boundary of this library: " + std::string(boundary));
}

GMimeMessagePtr messageWithFields(const HeaderFields& fields) {
  if (!isMessageId(fields.messageId)) {
    throw std::invalid_argument("not a message id: \"" + fields.messageId + "\"");
  }
  if (fields.utcOffsetMinutes <= -24 * 60 || fields.utcOffsetMinutes >= 24 * 60) {
    throw std::invalid_argument("not a zone offset: " + std::to_string(fields.utcOffsetMinutes));
  }
  GMimeMessagePtr message(g_mime_message_new(FALSE));
  GMimeObject* object = GMIME_OBJECT(message.get());
  setHeader(object, "Message-ID", fields.messageId);

  TimeZonePtr zone(g_time_zone_new_offset(fields.utcOffsetMinutes * 60));
  DateTimePtr utc(g_date_time_new_from_unix_utc(fields.date));
  DateTimePtr local(utc ? g_date_time_to_timezone(utc.get(), zone.get()) : nullptr);
  if (!local) throw std::invalid_argument("not a date: " + std::to_string(fields.date));
  g_mime_message_set_date(message.get(), local.get());

  addMailbox(g_mime_message_get_from(message.get()), fields.from);
  for (const NamedAddress& to : fields.to)
    addMailbox(g_mime_message_get_to(message.get()), to, true);

  {
    const FormatOptionsPtr format = canonicalFormat();
    GMimeStreamPtr stream(g_mime_stream_mem_new());
    setSubject(message.get(), oneLine(fields.subject), format.get(), stream.get());
  }
  if (isMessageId(fields.inReplyTo)) setHeader(object, "In-Reply-To", fields.inReplyTo);
  if (const std::string references = joinValidIds(fields.references); !references.empty()) {
    setHeader(object, "References", references);
  }
  setHeader(object, "MIME-Version", "1.0");
  return message;
}

GMimeTextPartPtr textPart(const TextPlan& text) {
  GMimeTextPartPtr part(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_charset(part.get(), "utf-8");
  g_mime_part_set_content_encoding(GMIME_PART(part.get()),
                                   text.encoding == BodyEncoding::kQuotedPrintable
                                       ? GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE
                                       : GMIME_CONTENT_ENCODING_7BIT);
  return part;
}

GMimePartPtr attachmentPart(const AttachmentInfo& attachment) {
  const std::string type = attachment.contentType.empty()
                               ? MediaTypes::system().typeFor(attachment.fileName)
                               : attachment.contentType;
  GObjectPtr<GMimeContentType> contentType(
      isMediaType(type) ? g_mime_content_type_parse(nullptr, type.c_str()) : nullptr);
  if (!contentType) {
    throw std::invalid_argument("not a media type: \"" + type + "\"");
  }
  GMimePartPtr part(g_mime_part_new());
  GMimeObject* object = GMIME_OBJECT(part.get());
  g_mime_object_set_content_type(object, contentType.get());
  const std::string name = oneLine(attachment.fileName);
  if (!name.empty()) {
    g_mime_part_set_filename(part.get(), name.c_str());
    if (!isAscii(name)) {
      forceUtf8Parameter(g_mime_content_type_get_parameters(g_mime_object_get_content_type(object)),
                         "name");
      forceUtf8Parameter(
          g_mime_content_disposition_get_parameters(g_mime_object_get_content_disposition(object)),
          "filename");
    }
  } else {
    g_mime_object_set_disposition(object, "attachment");
  }
  g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
  return part;
}

}  // namespace

uint64_t MessageSkeleton::size() const {
  uint64_t total = header.size();
  if (boundary.empty()) {
    for (const PartSkeleton& part : parts) total += part.header.size() + part.encodedSize;
    return total;
  }
  for (const PartSkeleton& part : parts) {
    total += 2 + boundary.size() + 2 + part.header.size() + part.encodedSize + 2;
  }
  return total + 2 + boundary.size() + 4;
}

namespace {

// Version 1 wrote every field with a fixed-width length. Version 3 (there
// is no version 2) writes lengths as LEB128 numbers and leaves out what
// its reader puts back as it was: the Message-ID field at the start of the
// header, when it is the stored message id as written on one line, and the
// content fields that end the header of a message of one text part.
constexpr char kSkeletonVersion1 = 1;
constexpr char kSkeletonVersion3 = 3;
constexpr unsigned char kIdLeftOut = 1;
constexpr unsigned char kSinglePartTailLeftOut = 2;

void putNumber(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void putVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void putVarText(std::string& out, std::string_view text) {
  putVarint(out, text.size());
  out += text;
}

std::string messageIdField(std::string_view messageId) {
  return "Message-ID: " + std::string(messageId) + "\r\n";
}

// The end of the header of a message of one text part sent with encoding
// (7bit or quoted-printable), as composeMessage writes it.
std::string singlePartTail(BodyEncoding encoding) {
  return std::string(
             "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Transfer-Encoding: ") +
         (encoding == BodyEncoding::kSevenBit ? "7bit" : "quoted-printable") + "\r\n\r\n";
}

bool isSinglePart(const MessageSkeleton& skeleton) {
  return skeleton.boundary.empty() && skeleton.parts.size() == 1 &&
         skeleton.parts[0].header.empty() && skeleton.parts[0].encoding != BodyEncoding::kBase64;
}

// Reads what the writers above wrote, refusing to run past the end.
class SkeletonReader {
 public:
  explicit SkeletonReader(std::string_view bytes) : bytes_(bytes) {}
  uint64_t number(int bytes) {
    need(static_cast<size_t>(bytes));
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      value |= uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
    }
    at_ += static_cast<size_t>(bytes);
    return value;
  }
  std::string text() { return take(number(4)); }
  uint64_t varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      need(1);
      const auto byte = static_cast<unsigned char>(bytes_[at_++]);
      value |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    throw MessageError("a stored skeleton with a number too long");
  }
  std::string varText() { return take(varint()); }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string take(uint64_t size) {
    need(size);
    std::string value(bytes_.substr(at_, size));
    at_ += size;
    return value;
  }
  void need(uint64_t size) const {
    if (size > bytes_.size() - at_) throw MessageError("a stored skeleton is cut short");
  }
  std::string_view bytes_;
  size_t at_ = 0;
};

BodyEncoding encodingOf(uint64_t stored) {
  if (stored > static_cast<uint64_t>(BodyEncoding::kBase64)) {
    throw MessageError("a stored skeleton with an unknown body encoding");
  }
  return static_cast<BodyEncoding>(stored);
}

MessageSkeleton decodeVersion1(SkeletonReader& in) {
  MessageSkeleton skeleton;
  skeleton.header = in.text();
  skeleton.boundary = in.text();
  const uint64_t parts = in.number(4);
  for (uint64_t i = 0; i < parts; ++i) {
    PartSkeleton part;
    part.encoding = encodingOf(in.number(1));
    part.encodedSize = in.number(8);
    part.header = in.text();
    skeleton.parts.push_back(std::move(part));
  }
  return skeleton;
}

MessageSkeleton decodeVersion3(SkeletonReader& in, std::string_view messageId) {
  const uint64_t flags = in.number(1);
  if ((flags & ~uint64_t{kIdLeftOut | kSinglePartTailLeftOut}) != 0) {
    throw MessageError("a stored skeleton with unknown flags");
  }
  if ((flags & kIdLeftOut) && messageId.empty()) {
    throw MessageError("a stored skeleton read without its message id");
  }
  MessageSkeleton skeleton;
  skeleton.header = in.varText();
  skeleton.boundary = in.varText();
  const uint64_t parts = in.varint();
  for (uint64_t i = 0; i < parts; ++i) {
    PartSkeleton part;
    part.encoding = encodingOf(in.number(1));
    part.encodedSize = in.varint();
    part.header = in.varText();
    skeleton.parts.push_back(std::move(part));
  }
  if (flags & kIdLeftOut) skeleton.header.insert(0, messageIdField(messageId));
  if (flags & kSinglePartTailLeftOut) {
    if (!isSinglePart(skeleton)) {
      throw MessageError("a stored skeleton of one text part that has other parts");
    }
    skeleton.header += singlePartTail(skeleton.parts[0].encoding);
  }
  return skeleton;
}

}  // namespace

std::string encodeSkeleton(const MessageSkeleton& skeleton, std::string_view messageId) {
  std::string_view header = skeleton.header;
  unsigned char flags = 0;
  if (const std::string field = messageIdField(messageId);
      !messageId.empty() && header.starts_with(field)) {
    flags |= kIdLeftOut;
    header.remove_prefix(field.size());
  }
  if (isSinglePart(skeleton)) {
    if (const std::string tail = singlePartTail(skeleton.parts[0].encoding);
        header.ends_with(tail)) {
      flags |= kSinglePartTailLeftOut;
      header.remove_suffix(tail.size());
    }
  }
  std::string out(1, kSkeletonVersion3);
  out += static_cast<char>(flags);
  putVarText(out, header);
  putVarText(out, skeleton.boundary);
  putVarint(out, skeleton.parts.size());
  for (const PartSkeleton& part : skeleton.parts) {
    putNumber(out, static_cast<uint64_t>(part.encoding), 1);
    putVarint(out, part.encodedSize);
    putVarText(out, part.header);
  }
  return out;
}

MessageSkeleton decodeSkeleton(std::string_view stored, std::string_view messageId) {
  SkeletonReader in(stored);
  const uint64_t version = in.number(1);
  MessageSkeleton skeleton;
  if (version == kSkeletonVersion1) {
    skeleton = decodeVersion1(in);
  } else if (version == kSkeletonVersion3) {
    skeleton = decodeVersion3(in, messageId);
  } else {
    throw MessageError("a stored skeleton of another version");
  }
  if (!in.done()) throw MessageError("a stored skeleton with bytes left over");
  return skeleton;
}

TextPlan planText(PartSource& text) {
  TextScan scan;
  std::string buffer;
  forEachChunk(text, buffer, [&](std::string_view chunk) { scan.feed(chunk); });
  return scan.finish();
}

TextPlan planText(std::string_view text) {
  // In memory already: scanned as one chunk, with no buffer to fill, and
  // encoded to be counted only when it is not sent 7bit.
  return TextScan::planWhole(text);
}

MessageSkeleton composeMessage(const HeaderFields& fields, const TextPlan& text,
                               const std::vector<AttachmentInfo>& attachments,
                               std::string_view boundary) {
  ensureGMime();
  const FormatOptionsPtr format = canonicalFormat();
  GMimeMessagePtr message = messageWithFields(fields);
  MessageSkeleton skeleton;
  GMimeTextPartPtr text_part = textPart(text);
  if (attachments.empty()) {
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(text_part.get()));
    skeleton.parts.push_back({"", text.encoding, text.encodedSize});
  } else {
    skeleton.boundary = boundary.empty() ? makeBoundary() : std::string(boundary);
    requireBoundary(skeleton.boundary);
    GMimeMultipartPtr mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_set_boundary(mixed.get(), skeleton.boundary.c_str());
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text_part.get()));
    skeleton.parts.push_back(
        {headersOf(GMIME_OBJECT(text_part.get()), format.get()), text.encoding, text.encodedSize});
    for (const AttachmentInfo& attachment : attachments) {
      GMimePartPtr part = attachmentPart(attachment);
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
      skeleton.parts.push_back({headersOf(GMIME_OBJECT(part.get()), format.get()),
                                BodyEncoding::kBase64, base64EncodedSize(attachment.size)});
    }
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
  }
  skeleton.header = headersOf(GMIME_OBJECT(message.get()), format.get());
  return skeleton;
}

// --- Composer ---------------------------------------------------------------

namespace {

// Lines kept per kind before the oldest are let go (all at once).
constexpr size_t kMaxKeptFields = 1024;

void putKey(std::string& key, std::string_view text) {
  putNumber(key, text.size(), 4);
  key += text;
}

std::string keyOf(const std::vector<NamedAddress>& addresses) {
  std::string key;
  for (const NamedAddress& who : addresses) {
    putKey(key, who.name);
    putKey(key, who.address);
    key += who.group ? 'g' : 'm';
  }
  return key;
}

// A header block (through its empty line) cut into its fields, each with
// its folded lines and CRLF; nullopt when it is not such a block.
struct WrittenField {
  std::string_view name;
  std::string_view bytes;
};

std::optional<std::vector<WrittenField>> fieldsOf(std::string_view header) {
  std::vector<WrittenField> fields;
  if (!header.ends_with("\r\n\r\n")) return std::nullopt;
  header.remove_suffix(2);
  size_t start = 0;
  while (start < header.size()) {
    size_t end = start;
    do {
      const size_t lineEnd = header.find("\r\n", end);
      if (lineEnd == std::string_view::npos) return std::nullopt;
      end = lineEnd + 2;
    } while (end < header.size() && (header[end] == ' ' || header[end] == '\t'));
    const std::string_view bytes = header.substr(start, end - start);
    const size_t colon = bytes.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    fields.push_back({bytes.substr(0, colon), bytes});
    start = end;
  }
  return fields;
}

}  // namespace

// A field written alone as a header block has it: through the canonical
// format's newline filter, which makes each LF that no CR precedes CRLF.
std::string withCrlf(std::string_view field) {
  std::string out;
  out.reserve(field.size() + 4);
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\n' && (i == 0 || field[i - 1] != '\r')) out += '\r';
    out += field[i];
  }
  return out;
}

// The field name: value as GMime writes it when value is words of printable
// ASCII between single blanks that look like no encoded word, on a line of
// at most 77 characters (GMime writes them as they stand; a word that ends
// at the 78th it writes as encoded words); nullopt for any other value.
std::optional<std::string> plainField(std::string_view name, std::string_view value) {
  if (value.empty() || name.size() + 2 + value.size() > 77 || value.find("=?") != value.npos) {
    return std::nullopt;
  }
  for (size_t i = 0; i < value.size(); ++i) {
    const auto u = static_cast<unsigned char>(value[i]);
    if (u == ' ') {
      if (i == 0 || i + 1 == value.size() || value[i + 1] == ' ') return std::nullopt;
    } else if (u < 33 || u > 126) {
      return std::nullopt;
    }
  }
  std::string field;
  field.reserve(name.size() + value.size() + 4);
  field.append(name).append(": ").append(value).append("\r\n");
  return field;
}

struct Composer::State {
  FormatOptionsPtr format = canonicalFormat();
  GMimeStreamPtr stream{g_mime_stream_mem_new()};
  // Holds the Message-ID and Subject of the message being composed.
  GMimeMessagePtr scratch{g_mime_message_new(FALSE)};
  // Written fields by what they were written from (keyOf).
  std::unordered_map<std::string, std::string> from;
  std::unordered_map<std::string, std::string> to;  // "" for no To field
  bool dateKnown = false;
  int64_t date = 0;
  int utcOffsetMinutes = 0;
  std::string dateField;
  // MIME-Version to the empty line of a single text part, by its encoding.
  std::unordered_map<int, std::string> singlePartTail;
  // Cleared for good if GMime ever writes a message otherwise than these
  // fields put together again.
  bool trusted = true;
  uint64_t whole = 0;

  // The Message-ID and Subject fields of a message, as composeMessage
  // writes them: set alike, and written alike.
  struct IdAndSubject {
    std::string messageId;
    std::string subject;
  };
  // A field whose value GMime writes as it stands is put together here;
  // learn checks those against GMime's whole message, and a difference
  // stops the composer trusting any of its shortcuts.
  std::optional<IdAndSubject> idAndSubject(const HeaderFields& fields) {
    GMimeObject* object = GMIME_OBJECT(scratch.get());
    IdAndSubject written;
    if (auto plain = plainField("Message-ID", fields.messageId)) {
      written.messageId = std::move(*plain);
    } else {
      setHeader(object, "Message-ID", fields.messageId);
      written.messageId =
          withCrlf(writtenField(headerOf(object, "Message-ID"), format.get(), stream.get()));
    }
    if (auto plain = plainField("Subject", fields.subject)) {
      written.subject = std::move(*plain);
    } else {
      written.subject =
          withCrlf(setSubject(scratch.get(), oneLine(fields.subject), format.get(), stream.get()));
    }
    return written;
  }
  // Keeps the fields of header (as composeMessage wrote it for fields and
  // one text part) that the next messages may share.
  void learn(const HeaderFields& fields, const TextPlan& text, const std::string& header,
             const std::string& fromKey, const std::string& toKey);
};

void Composer::State::learn(const HeaderFields& fields, const TextPlan& text,
                            const std::string& header, const std::string& fromKey,
                            const std::string& toKey) {
  const auto written = fieldsOf(header);
  const size_t count = fields.to.empty() ? 4 : 5;  // before MIME-Version
  if (!written || written->size() <= count) {
    trusted = false;
    return;
  }
  const std::vector<WrittenField>& f = *written;
  const std::string_view toField = fields.to.empty() ? std::string_view() : f[3].bytes;
  const size_t tailAt = static_cast<size_t>(f[count].bytes.data() - header.data());
  const std::string tail = header.substr(tailAt);
  const auto own = idAndSubject(fields);
  const bool expected = f[0].name == "Message-ID" && f[1].name == "Date" && f[2].name == "From" &&
                        (fields.to.empty() || f[3].name == "To") &&
                        f[count - 1].name == "Subject" && f[count].name == "MIME-Version";
  std::string again = own ? own->messageId : std::string();
  again.append(f[1].bytes).append(f[2].bytes).append(toField);
  if (own) again.append(own->subject);
  again.append(tail);
  if (!expected || !own || again != header) {
    trusted = false;
    return;
  }
  if (from.size() >= kMaxKeptFields) from.clear();
  if (to.size() >= kMaxKeptFields) to.clear();
  from.insert_or_assign(fromKey, std::string(f[2].bytes));
  to.insert_or_assign(toKey, std::string(toField));
  dateKnown = true;
  date = fields.date;
  utcOffsetMinutes = fields.utcOffsetMinutes;
  dateField = f[1].bytes;
  singlePartTail.insert_or_assign(static_cast<int>(text.encoding), tail);
}

Composer::Composer() {
  ensureGMime();
  state_ = std::make_unique<State>();
}

Composer::~Composer() = default;

uint64_t Composer::wholeCompositions() const { return state_->whole; }

MessageSkeleton Composer::compose(const HeaderFields& fields, const TextPlan& text,
                                  const std::vector<AttachmentInfo>& attachments,
                                  std::string_view boundary) {
  State& state = *state_;
  if (!attachments.empty() || !fields.inReplyTo.empty() || !fields.references.empty() ||
      !state.trusted) {
    ++state.whole;
    return composeMessage(fields, text, attachments, boundary);
  }
  const std::string fromKey = keyOf({fields.from});
  const std::string toKey = keyOf(fields.to);
  const auto from = state.from.find(fromKey);
  const auto to = state.to.find(toKey);
  const auto tail = state.singlePartTail.find(static_cast<int>(text.encoding));
  if (from == state.from.end() || to == state.to.end() || tail == state.singlePartTail.end() ||
      !state.dateKnown || state.date != fields.date ||
      state.utcOffsetMinutes != fields.utcOffsetMinutes) {
    ++state.whole;
    MessageSkeleton skeleton = composeMessage(fields, text, attachments, boundary);
    state.learn(fields, text, skeleton.header, fromKey, toKey);
    return skeleton;
  }
  // The sender, recipients, date and zone were written (and so checked)
  // before; the id is checked as composeMessage checks it.
  if (!isMessageId(fields.messageId)) {
    throw std::invalid_argument("not a message id: \"" + fields.messageId + "\"");
  }
  auto own = state.idAndSubject(fields);
  if (!own) {
    state.trusted = false;
    ++state.whole;
    return composeMessage(fields, text, attachments, boundary);
  }
  MessageSkeleton skeleton;
  skeleton.header = std::move(own->messageId);
  skeleton.header.append(state.dateField)
      .append(from->second)
      .append(to->second)
      .append(own->subject)
      .append(tail->second);
  skeleton.parts.push_back({"", text.encoding, text.encodedSize});
  return skeleton;
}

std::string makeMessageId(std::string_view domain, std::string_view unique) {
  if (!isDotAtom(domain)) throw std::invalid_argument("not a mail domain: " + std::string(domain));
  if (!unique.empty() && !isDotAtom(unique)) {
    throw std::invalid_argument("not a message id part: " + std::string(unique));
  }
  std::string left(unique);
  if (left.empty()) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (uint64_t now = static_cast<uint64_t>(std::time(nullptr)); now > 0; now /= 36) {
      left.insert(left.begin(), kDigits[now % 36]);
    }
    unsigned char bits[16];
    randomBytes(bits, sizeof bits);
    left += '.';
    for (const unsigned char b : bits) {
      left += kDigits[b >> 4];
      left += kDigits[b & 0x0F];
    }
  }
  return "<" + left + "@" + std::string(domain) + ">";
}

std::string makeBoundary() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bits[32];
  randomBytes(bits, sizeof bits);
  std::string boundary = "=_";
  for (const unsigned char b : bits) boundary += kLetters[b % 62];
  return boundary;
}

}  // namespace postrix::message
