// Parsing taken-in mail into its part map with GMime (Intake.h), and the
// stored form of the map.
#include "message/Intake.h"

#include <algorithm>
#include <cstring>

#include "message/Error.h"
#include "message/GMimeHolders.h"

namespace postrix::message {
namespace {

using namespace detail;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string text(const char* value) { return value ? repairUtf8(value) : std::string(); }

const char* warningCode(GMimeParserWarning code) {
  switch (code) {
    case GMIME_WARN_DUPLICATED_HEADER:
      return "duplicated-header";
    case GMIME_WARN_DUPLICATED_PARAMETER:
      return "duplicated-parameter";
    case GMIME_WARN_UNENCODED_8BIT_HEADER:
      return "unencoded-8bit-header";
    case GMIME_WARN_INVALID_CONTENT_TYPE:
      return "invalid-content-type";
    case GMIME_WARN_INVALID_RFC2047_HEADER_VALUE:
      return "invalid-rfc2047-header-value";
    case GMIME_WARN_MALFORMED_MULTIPART:
      return "malformed-multipart";
    case GMIME_WARN_TRUNCATED_MESSAGE:
      return "truncated-message";
    case GMIME_WARN_MALFORMED_MESSAGE:
      return "malformed-message";
    case GMIME_CRIT_INVALID_HEADER_NAME:
      return "invalid-header-name";
    case GMIME_CRIT_CONFLICTING_HEADER:
      return "conflicting-header";
    case GMIME_CRIT_CONFLICTING_PARAMETER:
      return "conflicting-parameter";
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY:
      return "multipart-without-boundary";
    case GMIME_WARN_INVALID_PARAMETER:
      return "invalid-parameter";
    case GMIME_WARN_INVALID_ADDRESS_LIST:
      return "invalid-address-list";
    case GMIME_CRIT_NESTING_OVERFLOW:
      return "nesting-overflow";
    case GMIME_WARN_PART_WITHOUT_CONTENT:
      return "part-without-content";
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT:
      return "part-without-headers-or-content";
  }
  return "unknown";
}

// What one parse collects while GMime runs, and the limits it keeps.
struct Intake {
  const IntakeLimits& limits;
  SourceState state;
  PartMap map;
  uint64_t contentTypes = 0;
  uint64_t headerBytes = 0;
  // Where the limits cut the message (UINT64_MAX: nowhere).
  uint64_t cut = UINT64_MAX;
  std::string cutReason;
  // Where HeldWatch cut, when it did.
  enum class CutWhere { kElsewhere, kHeader, kPreamble, kEpilogue, kLastEpilogue };
  CutWhere cutWhere = CutWhere::kElsewhere;

  explicit Intake(const IntakeLimits& l) : limits(l) {}

  // always: kept past maxWarnings (the one warning of the cut).
  void warn(int64_t offset, std::string code, std::string item, bool always = false) {
    if (map.warnings.size() >= limits.maxWarnings && !always) {
      ++map.droppedWarnings;
      return;
    }
    map.warnings.push_back({offset, std::move(code), repairUtf8(item.substr(0, 200))});
  }

  void cutAt(uint64_t offset, const char* reason) {
    if (offset >= cut) return;
    cut = offset;
    cutReason = reason;
    state.stopAt = offset;
  }
};

// Follows the bytes GMime reads, line by line, as far as it needs to know
// where GMime keeps what it reads in memory: header blocks (every field,
// raw), and the preamble and epilogue of a multipart (as text). A part's
// content GMime only keeps the offsets of. Past a limit on any of these it
// stops GMime's reading (a cut, which the map shows as Intake's other cuts
// are), so what GMime holds is bounded whatever the message's shape. It
// finds boundaries as GMime does: a line that is "--" and a boundary of an
// open multipart, with "--" after it for the last, then only blanks.
class HeldWatch final : public ReadWatch {
 public:
  // options: the parse's; the watch's own copy gives no warnings (GMime
  // gives them when it reads the same fields).
  HeldWatch(Intake& intake, GMimeParserOptions* options)
      : intake_(intake), options_(g_mime_parser_options_clone(options)) {
    g_mime_parser_options_set_warning_callback(options_.get(), nullptr, nullptr);
  }

  size_t allow(uint64_t offset, const char* data, size_t size) override {
    if (stopped_ || offset != position_) return size;
    for (size_t i = 0; i < size;) {
      const char* newline = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
      const size_t n = newline ? static_cast<size_t>(newline - (data + i)) + 1 : size - i;
      if (state_ == State::kHeader && lineBytes_ == 0 && data[i] != ' ' && data[i] != '\t') {
        fieldBytes_ = 0;  // a new field
        capturing_ = false;
      }
      if (const char* reason = passes(n)) return stop(i, reason);
      account(n);
      if (lineBytes_ < kKeep) line_.append(data + i, std::min(n, kKeep - lineBytes_));
      if (capturing_ && contentType_.size() < kKeep)
        contentType_.append(data + i, std::min(n, kKeep - contentType_.size()));
      lineBytes_ += n;
      i += n;
      if (newline) endLine();
    }
    position_ += size;
    return size;
  }

 private:
  enum class State { kHeader, kContent, kHeld };
  struct Boundary {
    std::string marker;  // "--" and the boundary
    bool digest;         // multipart/digest: a part without a type is a message
  };
  static constexpr size_t kKeep = 16 * 1024;  // the start of a line kept to look at

  // The limit that n more bytes of the current line would pass, if any.
  const char* passes(size_t n) const {
    const IntakeLimits& limits = intake_.limits;
    if (state_ == State::kHeader) {
      if (fieldBytes_ + n > limits.maxHeaderField) return "limit-header-field";
      if (headerBytes_ + n > limits.maxHeaderBytes) return "limit-header-bytes";
    } else if (state_ == State::kHeld && heldBytes_ + n > limits.maxUnparsedBytes) {
      return epilogue_ ? "limit-epilogue" : "limit-preamble";
    }
    return nullptr;
  }

  void account(size_t n) {
    if (state_ == State::kHeader) {
      fieldBytes_ += n;
      headerBytes_ += n;
    } else if (state_ == State::kHeld) {
      heldBytes_ += n;
    }
  }

  size_t stop(size_t allowed, const char* reason) {
    stopped_ = true;
    const uint64_t at = position_ + allowed;
    intake_.cutAt(at, reason);
    if (intake_.cut != at) return allowed;  // cut before, elsewhere
    intake_.cutWhere = state_ == State::kHeader ? Intake::CutWhere::kHeader
                       : !epilogue_             ? Intake::CutWhere::kPreamble
                       : stack_.empty()         ? Intake::CutWhere::kLastEpilogue
                                                : Intake::CutWhere::kEpilogue;
    return allowed;
  }

  void endLine() {
    std::string_view line = line_;
    const bool whole = lineBytes_ <= kKeep;
    lineBytes_ = 0;
    if (whole && line.size() > 2 && line[0] == '-' && line[1] == '-') {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                               line.back() == '\t'))
        line.remove_suffix(1);
      for (size_t k = stack_.size(); k-- > 0;) {
        const std::string& marker = stack_[k].marker;
        if (line.substr(0, marker.size()) != marker) continue;
        const std::string_view after = line.substr(marker.size());
        if (after.empty()) {
          const bool digest = stack_[k].digest;
          stack_.resize(k + 1);
          startHeader(digest);
        } else if (after == "--") {
          stack_.resize(k);
          state_ = State::kHeld;
          epilogue_ = true;
          heldBytes_ = 0;
        } else {
          continue;
        }
        line_.clear();
        return;
      }
    }
    if (state_ == State::kHeader) {
      if (line == "\n" || line == "\r\n") {
        endHeader();
      } else if (line[0] != ' ' && line[0] != '\t') {
        capturing_ = g_ascii_strncasecmp(line_.c_str(), "content-type", 12) == 0 &&
                     line_.find_first_not_of(" \t", 12) != std::string::npos &&
                     line_[line_.find_first_not_of(" \t", 12)] == ':';
        if (capturing_) contentType_ = line_.substr(line_.find(':') + 1);
      }
    }
    line_.clear();
  }

  void startHeader(bool inDigest) {
    state_ = State::kHeader;
    inDigest_ = inDigest;
    capturing_ = false;
    contentType_.clear();
  }

  // The empty line after a header block: what follows is the block's type.
  void endHeader() {
    std::string value;
    for (const char c : contentType_)
      if (c != '\r' && c != '\n') value.push_back(c);
    GObjectPtr<GMimeContentType> type(
        value.empty() ? nullptr : g_mime_content_type_parse(options_.get(), value.c_str()));
    const char* media = type ? g_mime_content_type_get_media_type(type.get()) : nullptr;
    const char* sub = type ? g_mime_content_type_get_media_subtype(type.get()) : nullptr;
    const char* boundary =
        type ? g_mime_content_type_get_parameter(type.get(), "boundary") : nullptr;
    if (!media ? inDigest_
               : g_ascii_strcasecmp(media, "message") == 0 && sub &&
                     (g_ascii_strcasecmp(sub, "rfc822") == 0 ||
                      g_ascii_strcasecmp(sub, "global") == 0 ||
                      g_ascii_strcasecmp(sub, "news") == 0)) {
      startHeader(false);  // the message inside
    } else if (media && g_ascii_strcasecmp(media, "multipart") == 0 && boundary && *boundary) {
      stack_.push_back(
          {std::string("--") + boundary, sub && g_ascii_strcasecmp(sub, "digest") == 0});
      state_ = State::kHeld;
      epilogue_ = false;
      heldBytes_ = 0;
    } else {
      state_ = State::kContent;
    }
    contentType_.clear();
    capturing_ = false;
  }

  Intake& intake_;
  ParserOptionsPtr options_;
  uint64_t position_ = 0;
  bool stopped_ = false;
  State state_ = State::kHeader;
  std::vector<Boundary> stack_;
  std::string line_;          // the start of the current line
  size_t lineBytes_ = 0;      // bytes of the current line so far
  uint64_t fieldBytes_ = 0;   // of the current header field, folded lines and all
  uint64_t headerBytes_ = 0;  // of every header block so far
  uint64_t heldBytes_ = 0;    // of the current preamble or epilogue
  bool epilogue_ = false;
  bool inDigest_ = false;
  bool capturing_ = false;   // the current field is Content-Type
  std::string contentType_;  // its value, folded lines and all
};

void onWarning(gint64 offset, GMimeParserWarning code, const gchar* item, gpointer data) {
  static_cast<Intake*>(data)->warn(offset, warningCode(code), item ? item : "");
}

// Every header field GMime reads: counts parts and header bytes, and stops
// GMime's reading where a limit is passed.
void onHeader(GMimeParser*, const char* name, const char* value, gint64 offset, gpointer data) {
  auto* intake = static_cast<Intake*>(data);
  intake->headerBytes += std::strlen(name) + (value ? std::strlen(value) : 0) + 2;
  // text/plain parts are counted as GMime makes them (onPartMade).
  if (g_ascii_strcasecmp(name, "Content-Type") == 0 && value) {
    const char* type = value;
    while (*type == ' ' || *type == '\t') ++type;
    if (g_ascii_strncasecmp(type, "text/plain", 10) != 0) {
      ++intake->contentTypes;
    }
  }
  if (intake->contentTypes > intake->limits.maxParts) {
    intake->cutAt(static_cast<uint64_t>(offset), "limit-parts");
  } else if (intake->headerBytes > intake->limits.maxHeaderBytes) {
    intake->cutAt(static_cast<uint64_t>(offset), "limit-header-bytes");
  }
}

// A text/plain part GMime made, with a Content-Type field or without (the
// type of a part without one, and of the message inside a digest's part).
void onPartMade(void* data) {
  auto* intake = static_cast<Intake*>(data);
  if (++intake->contentTypes > intake->limits.maxParts)
    intake->cutAt(intake->state.readEnd, "limit-parts");
}

void addAddresses(InternetAddressList* list, std::vector<MailAddress>& out) {
  if (!list) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      addAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      out.push_back({text(internet_address_get_name(address)),
                     text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))});
    }
  }
}

std::vector<std::string> messageIds(GMimeObject* object, const char* field,
                                    GMimeParserOptions* options) {
  std::vector<std::string> ids;
  const char* value = g_mime_object_get_header(object, field);
  if (!value) return ids;
  GMimeReferences* references = g_mime_references_parse(options, value);
  if (!references) return ids;
  const int count = g_mime_references_length(references);
  for (int i = 0; i < count; ++i)
    ids.push_back(text(g_mime_references_get_message_id(references, i)));
  g_mime_references_free(references);
  return ids;
}

Envelope envelopeOf(GMimeMessage* message, GMimeParserOptions* options) {
  Envelope envelope;
  GMimeObject* object = GMIME_OBJECT(message);
  addAddresses(g_mime_message_get_from(message), envelope.from);
  addAddresses(g_mime_message_get_sender(message), envelope.sender);
  addAddresses(g_mime_message_get_reply_to(message), envelope.replyTo);
  addAddresses(g_mime_message_get_to(message), envelope.to);
  addAddresses(g_mime_message_get_cc(message), envelope.cc);
  addAddresses(g_mime_message_get_bcc(message), envelope.bcc);
  envelope.subject = text(g_mime_message_get_subject(message));
  if (GDateTime* date = g_mime_message_get_date(message)) {
    envelope.date = MailDate{g_date_time_to_unix(date),
                             static_cast<int>(g_date_time_get_utc_offset(date) / 60000000)};
  }
  envelope.messageId = text(g_mime_message_get_message_id(message));
  const std::vector<std::string> inReplyTo = messageIds(object, "In-Reply-To", options);
  if (!inReplyTo.empty()) envelope.inReplyTo = inReplyTo.front();
  envelope.references = messageIds(object, "References", options);
  return envelope;
}

// The extent of a header list's fields in the stored bytes, through the
// empty line that ends the block; nullopt when it has none.
std::optional<ByteRange> headerExtent(GMimeHeaderList* list, SourceState& state) {
  const int count = list ? g_mime_header_list_get_count(list) : 0;
  if (count == 0) return std::nullopt;
  uint64_t begin = UINT64_MAX;
  uint64_t end = 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const gint64 offset = g_mime_header_get_offset(header);
    if (offset < 0) continue;
    const char* raw = g_mime_header_get_raw_value(header);
    const uint64_t fieldEnd = static_cast<uint64_t>(offset) +
                              std::strlen(g_mime_header_get_name(header)) + 1 +
                              (raw ? std::strlen(raw) : 0);
    begin = std::min<uint64_t>(begin, offset);
    end = std::max(end, fieldEnd);
  }
  if (begin == UINT64_MAX) return std::nullopt;
  end = std::min(end, state.size);
  // The empty line after the last field.
  char blank[2] = {};
  const size_t got = end < state.size ? state.source->read(end, blank, 2) : 0;
  if (got >= 1 && blank[0] == '\n') {
    end += 1;
  } else if (got == 2 && blank[0] == '\r' && blank[1] == '\n') {
    end += 2;
  }
  return ByteRange{begin, end};
}

class Walker {
 public:
  Walker(Intake& intake, GMimeParserOptions* options) : intake_(intake), options_(options) {}

  // Adds object and its parts to the map; answers the end of its bytes.
  // header: its header block when known (the message's own). Answers
  // nullopt once the map is cut.
  std::optional<uint64_t> walk(GMimeObject* object, uint32_t parent, uint32_t depth,
                               std::optional<ByteRange> header) {
    if (!header) header = headerExtent(g_mime_object_get_header_list(object), intake_.state);
    std::optional<ByteRange> leafBody;
    if (GMIME_IS_PART(object)) {
      if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object))) {
        GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
        const uint64_t begin = static_cast<uint64_t>(std::max<gint64>(stream->bound_start, 0));
        const uint64_t end =
            stream->bound_end < 0 ? intake_.state.size : static_cast<uint64_t>(stream->bound_end);
        leafBody = ByteRange{begin, std::max(begin, end)};
      }
    }
    const uint64_t start = header ? header->begin : leafBody ? leafBody->begin : lastEnd_;
    if (stopped_ || start >= intake_.cut || intake_.map.parts.size() >= intake_.limits.maxParts) {
      if (intake_.cut == UINT64_MAX || start < intake_.cut) {
        intake_.cut = start;
        intake_.cutReason = "limit-parts";
      }
      stopped_ = true;
      return std::nullopt;
    }
    const uint32_t index = static_cast<uint32_t>(intake_.map.parts.size());
    intake_.map.parts.push_back(describe(object, parent, depth));
    PartInfo* part = &intake_.map.parts.back();
    const uint64_t headerEnd = header ? header->end : leafBody ? leafBody->begin : lastEnd_;
    part->header = header ? ByteRange{header->begin, std::max(header->begin, headerEnd)}
                          : ByteRange{headerEnd, headerEnd};
    if (leafBody) part->header.end = std::max(part->header.begin, leafBody->begin);
    const uint64_t bodyBegin = leafBody ? leafBody->begin : part->header.end;
    uint64_t end = leafBody ? leafBody->end : bodyBegin;
    lastEnd_ = std::max(lastEnd_, end);

    const bool container = GMIME_IS_MULTIPART(object) || GMIME_IS_MESSAGE_PART(object);
    if (container && depth >= intake_.limits.maxDepth) {
      // Kept whole: its bytes are those up to its parent's next part.
      part->kind = PartKind::kLeaf;
      part->opaque = true;
      end = extent(object, bodyBegin);
      intake_.warn(static_cast<int64_t>(part->header.begin), "limit-depth",
                   part->type + "/" + part->subtype);
    } else if (GMIME_IS_MULTIPART(object)) {
      part->kind = PartKind::kMultipart;
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const int count = g_mime_multipart_get_count(multipart);
      if (count == 0) {
        const char* preamble = g_mime_multipart_get_prologue(multipart);
        end = bodyBegin + (preamble ? std::strlen(preamble) : 0);
      }
      for (int i = 0; i < count; ++i) {
        const std::optional<uint64_t> childEnd =
            walk(g_mime_multipart_get_part(multipart, i), index, depth + 1, std::nullopt);
        if (!childEnd) {
          end = std::max(end, lastEnd_);
          break;
        }
        end = std::max(end, *childEnd);
      }
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      part->kind = PartKind::kMessage;
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (inner) {
        part->envelope = static_cast<uint32_t>(intake_.map.envelopes.size());
        intake_.map.envelopes.push_back(envelopeOf(inner, options_));
        if (GMimeObject* innerPart = g_mime_message_get_mime_part(inner)) {
          const std::optional<ByteRange> innerHeader =
              headerExtent(g_mime_object_get_header_list(GMIME_OBJECT(inner)), intake_.state);
          const std::optional<uint64_t> innerEnd = walk(innerPart, index, depth + 1, innerHeader);
          end = std::max(end, innerEnd ? *innerEnd : lastEnd_);
        }
      }
    }
    part = &intake_.map.parts[index];
    part->body = ByteRange{bodyBegin, std::max(bodyBegin, std::min(end, intake_.state.size))};
    lastEnd_ = std::max(lastEnd_, part->body.end);
    if (stopped_) return std::nullopt;
    return part->body.end;
  }

  uint64_t lastEnd() const { return lastEnd_; }

 private:
  // The end of an object's bytes, from its leaves.
  uint64_t extent(GMimeObject* object, uint64_t floor) {
    uint64_t end = floor;
    if (GMIME_IS_PART(object)) {
      if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object))) {
        const gint64 bound = g_mime_data_wrapper_get_stream(content)->bound_end;
        end = std::max<uint64_t>(end, bound < 0 ? intake_.state.size : bound);
      }
    } else if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
        end = std::max(end, extent(g_mime_multipart_get_part(multipart, i), floor));
      }
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (inner && g_mime_message_get_mime_part(inner)) {
        end = std::max(end, extent(g_mime_message_get_mime_part(inner), floor));
      }
    }
    return std::min(end, intake_.state.size);
  }

  PartInfo describe(GMimeObject* object, uint32_t parent, uint32_t depth) {
    PartInfo part;
    part.parent = parent;
    part.depth = depth;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    // A media type or charset of 8-bit bytes is kept as UTF-8, as every
    // text of the map is.
    part.type = lower(text(type && g_mime_content_type_get_media_type(type)
                               ? g_mime_content_type_get_media_type(type)
                               : "application"));
    part.subtype = lower(text(type && g_mime_content_type_get_media_subtype(type)
                                  ? g_mime_content_type_get_media_subtype(type)
                                  : "octet-stream"));
    if (GMimeParamList* params = type ? g_mime_content_type_get_parameters(type) : nullptr) {
      const int count = g_mime_param_list_length(params);
      for (int i = 0; i < count; ++i) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(params, i);
        part.parameters.push_back(
            {lower(text(g_mime_param_get_name(param))), text(g_mime_param_get_value(param))});
      }
    }
    if (const char* charset = type ? g_mime_content_type_get_parameter(type, "charset") : nullptr) {
      part.charset = lower(text(trimmed(charset).c_str()));
    }
    if (const char* encoding = g_mime_object_get_header(object, "Content-Transfer-Encoding")) {
      part.transferEncoding = lower(trimmed(encoding));
    }
    if (GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object)) {
      part.disposition = lower(text(g_mime_content_disposition_get_disposition(disposition)));
      part.fileName = text(g_mime_content_disposition_get_parameter(disposition, "filename"));
    }
    if (part.fileName.empty() && type)
      part.fileName = text(g_mime_content_type_get_parameter(type, "name"));
    // A quoted name holding encoded words (RFC 2047 forbids it, mailers
    // write it): decoded as the words they are.
    if (part.fileName.find("=?") != std::string::npos) {
      GCharPtr decoded(g_mime_utils_header_decode_text(options_, part.fileName.c_str()));
      if (decoded) part.fileName = text(decoded.get());
    }
    part.contentId = text(g_mime_object_get_content_id(object));
    if (const char* description = g_mime_object_get_header(object, "Content-Description")) {
      GCharPtr decoded(g_mime_utils_header_decode_text(options_, description));
      part.description = trimmed(text(decoded.get()));
    }
    return part;
  }

  Intake& intake_;
  GMimeParserOptions* options_;
  uint64_t lastEnd_ = 0;
  bool stopped_ = false;
};

// The line breaks of a text leaf's body, counted in one pass.
void countLines(PartInfo& part, PartSource& source) {
  if (part.kind != PartKind::kLeaf || part.type != "text" || part.opaque) return;
  // No bigger than the body: most texts are small, and a buffer of a whole
  // chunk for each would be fresh memory for every message.
  if (part.body.end <= part.body.begin) return;
  std::string buffer(std::min<uint64_t>(kChunkBytes, part.body.end - part.body.begin), '\0');
  for (uint64_t offset = part.body.begin; offset < part.body.end;) {
    const size_t want = std::min<uint64_t>(buffer.size(), part.body.end - offset);
    const size_t got = source.read(offset, buffer.data(), want);
    if (got == 0) break;
    part.lines += std::count(buffer.data(), buffer.data() + got, '\n');
    offset += got;
  }
}

// Whether the bytes are text a person can read as it stands: UTF-8 with
// no control characters but tab, line breaks and form feed.
bool isPlainText(PartSource& source, uint64_t size) {
  std::string buffer(kChunkBytes, '\0');
  std::string carry;
  for (uint64_t offset = 0; offset < size;) {
    const size_t got =
        source.read(offset, buffer.data(), std::min<uint64_t>(buffer.size(), size - offset));
    if (got == 0) break;
    offset += got;
    std::string chunk = carry + buffer.substr(0, got);
    // Keep a cut sequence at the end for the next chunk.
    size_t keep = 0;
    for (size_t i = chunk.size(); i > 0 && i + 4 > chunk.size(); --i) {
      const auto c = static_cast<unsigned char>(chunk[i - 1]);
      if ((c & 0xC0) == 0x80) continue;
      if (c >= 0xC0) {
        const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (chunk.size() - (i - 1) < need) keep = chunk.size() - (i - 1);
      }
      break;
    }
    carry = offset < size ? chunk.substr(chunk.size() - keep) : std::string();
    chunk.resize(chunk.size() - (offset < size ? keep : 0));
    if (repairUtf8(chunk) != chunk) return false;
    for (const char c : chunk) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 32 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || u == 127) return false;
    }
  }
  return carry.empty();
}

PartMap keptWhole(Intake& intake, PartSource& source, uint64_t size) {
  PartMap map;
  map.size = size;
  map.parsed = false;
  map.warnings = std::move(intake.map.warnings);
  map.droppedWarnings = intake.map.droppedWarnings;
  PartInfo part;
  const bool text = size > 0 && isPlainText(source, size);
  part.type = text ? "text" : "application";
  part.subtype = text ? "plain" : "octet-stream";
  if (text) part.charset = "utf-8";
  part.body = {0, size};
  if (text) countLines(part, source);
  map.parts.push_back(std::move(part));
  map.envelopes.emplace_back();
  return map;
}

}  // namespace

std::string repairUtf8(std::string_view text) {
  // Written through a pointer into room for the worst case (every byte
  // one of two), ASCII eight bytes at a time.
  std::string out(text.size() * 2, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  char* to = out.data();
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    size_t need = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      // A run of ASCII, taken whole.
      size_t end = i + 1;
      for (uint64_t word; end + 8 <= n; end += 8) {
        std::memcpy(&word, p + end, 8);
        if (word & 0x8080808080808080u) break;
      }
      while (end < n && p[end] < 0x80) ++end;
      std::memcpy(to, p + i, end - i);
      to += end - i;
      i = end;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3, min = 0x10000;
    }
    bool ok = need > 0;
    uint32_t code = c & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    for (size_t k = 1; ok && k <= need; ++k) {
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) ok = false;
    if (ok) {
      std::memcpy(to, p + i, need + 1);
      to += need + 1;
      i += need + 1;
    } else {
      *to++ = static_cast<char>(0xC0 | (c >> 6));
      *to++ = static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    }
  }
  out.resize(static_cast<size_t>(to - out.data()));
  return out;
}

PartMap parseMessage(PartSource& source, uint64_t size, const IntakeLimits& limits) {
  ensureGMime();
  Intake intake(limits);
  intake.state.source = &source;
  intake.state.size = size;
  intake.map.size = size;

  ParserOptionsPtr options(g_mime_parser_options_new());
  g_mime_parser_options_set_rfc2047_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_parameter_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  // 8-bit header text that is not UTF-8: windows-1252, then ISO-8859-1.
  const char* fallback[] = {"utf-8", "windows-1252", "iso-8859-1", nullptr};
  g_mime_parser_options_set_fallback_charsets(options.get(), fallback);
  g_mime_parser_options_set_warning_callback(options.get(), onWarning, &intake);

  GMimeStreamPtr stream = sourceStream(intake.state, 0, size);
  GMimeParserPtr parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  g_mime_parser_set_header_regex(parser.get(), ".", onHeader, &intake);
  GMimeMessagePtr message;
  {
    HeldWatch watch(intake, options.get());
    intake.state.watch = &watch;
    PartCounting counting(onPartMade, &intake);
    message.reset(g_mime_parser_construct_message(parser.get(), options.get()));
    intake.state.watch = nullptr;
  }
  if (intake.state.failure) std::rethrow_exception(intake.state.failure);

  GMimeObject* top = message ? g_mime_message_get_mime_part(message.get()) : nullptr;
  if (!top) return keptWhole(intake, source, size);

  intake.map.parsed = true;
  intake.map.envelopes.push_back(envelopeOf(message.get(), options.get()));
  const gint64 headersBegin = g_mime_parser_get_headers_begin(parser.get());
  std::optional<ByteRange> header =
      headerExtent(g_mime_object_get_header_list(GMIME_OBJECT(message.get())), intake.state);
  // GMime keeps the message's Content-* fields with its part: the block
  // spans both.
  if (const std::optional<ByteRange> content =
          headerExtent(g_mime_object_get_header_list(top), intake.state)) {
    header = header ? ByteRange{std::min(header->begin, content->begin),
                                std::max(header->end, content->end)}
                    : content;
  }
  if (header && headersBegin >= 0) header->begin = std::min<uint64_t>(header->begin, headersBegin);
  intake.state.stopAt = UINT64_MAX;  // the walk reads the empty lines after headers
  Walker walker(intake, options.get());
  walker.walk(top, kNoIndex, 0, header);
  if (intake.state.failure) std::rethrow_exception(intake.state.failure);
  // A top part the walk mapped nothing of: the message is kept whole.
  if (intake.map.parts.empty()) return keptWhole(intake, source, size);

  PartMap& map = intake.map;
  map.parts[0].body.end = std::max(
      map.parts[0].body.end, map.parts[0].kind == PartKind::kLeaf ? map.parts[0].body.end : size);
  if (intake.cut != UINT64_MAX) {
    intake.warn(static_cast<int64_t>(intake.cut), intake.cutReason, {}, true);
    // The rest as one opaque part of the outermost multipart.
    uint32_t holder = kNoIndex;
    for (uint32_t i = 0; i < map.parts.size(); ++i) {
      if (map.parts[i].kind == PartKind::kMultipart) {
        holder = i;
        break;
      }
    }
    const uint64_t from = std::min(intake.cut, size);
    const PartInfo& last = map.parts.back();
    const bool childless = last.kind == PartKind::kMultipart;  // the last part has no parts
    if (intake.cutWhere == Intake::CutWhere::kLastEpilogue) {
      // Past the last boundary: nothing of the message's parts is left.
    } else if (intake.cutWhere == Intake::CutWhere::kPreamble && childless) {
      // No boundary came within the limit: as when none comes at all, the
      // multipart's preamble is the rest of the body.
      for (uint32_t i = static_cast<uint32_t>(map.parts.size() - 1); i != kNoIndex;
           i = map.parts[i].parent)
        map.parts[i].body.end = size;
    } else if (holder == kNoIndex && from < size && map.parts[0].kind == PartKind::kLeaf) {
      // A message of one part, cut in its header: kept as its bytes.
      map.parts[0].body.end = size;
      map.parts[0].opaque = true;
    } else if (holder != kNoIndex && from < size) {
      PartInfo rest;
      rest.parent = holder;
      rest.depth = map.parts[holder].depth + 1;
      rest.type = "application";
      rest.subtype = "octet-stream";
      rest.opaque = true;
      rest.header = {from, from};
      rest.body = {from, size};
      map.parts.push_back(std::move(rest));
      // Every container of the rest reaches to the end.
      for (uint32_t i = holder; i != kNoIndex; i = map.parts[i].parent)
        map.parts[i].body.end = size;
    }
  }
  for (PartInfo& part : map.parts) countLines(part, source);
  if (intake.state.failure) std::rethrow_exception(intake.state.failure);
  return std::move(map);
}

// ---- The stored form ----

namespace {

constexpr uint8_t kPartMapVersion = 1;

class Writer {
 public:
  void number(uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  }
  void bytes(std::string_view value) {
    number(value.size());
    out.append(value);
  }
  std::string out;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  uint64_t number() {
    need(8);
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t(static_cast<unsigned char>(in_[i])) << (8 * i);
    in_.remove_prefix(8);
    return value;
  }
  uint32_t small(uint64_t limit) {
    const uint64_t value = number();
    if (value > limit) throw MessageError("a stored part map with a value out of range");
    return static_cast<uint32_t>(value);
  }
  std::string bytes() {
    const uint64_t size = number();
    need(size);
    std::string value(in_.substr(0, size));
    in_.remove_prefix(size);
    return value;
  }
  // A count of elements of at least minBytes stored bytes each.
  size_t count(size_t minBytes) {
    const uint64_t value = number();
    if (value > in_.size() / minBytes) throw MessageError("a stored part map cut short");
    return static_cast<size_t>(value);
  }
  bool done() const { return in_.empty(); }

 private:
  void need(uint64_t size) const {
    if (in_.size() < size) throw MessageError("a stored part map cut short");
  }
  std::string_view in_;
};

void writeAddresses(Writer& w, const std::vector<MailAddress>& list) {
  w.number(list.size());
  for (const MailAddress& a : list) {
    w.bytes(a.name);
    w.bytes(a.address);
  }
}

std::vector<MailAddress> readAddresses(Reader& r) {
  std::vector<MailAddress> list(r.count(16));
  for (MailAddress& a : list) {
    a.name = r.bytes();
    a.address = r.bytes();
  }
  return list;
}

}  // namespace

std::string encodePartMap(const PartMap& map) {
  Writer w;
  w.out.push_back(static_cast<char>(kPartMapVersion));
  w.number(map.size);
  w.number(map.parsed ? 1 : 0);
  w.number(map.envelopes.size());
  for (const Envelope& e : map.envelopes) {
    for (const auto* list : {&e.from, &e.sender, &e.replyTo, &e.to, &e.cc, &e.bcc})
      writeAddresses(w, *list);
    w.bytes(e.subject);
    w.number(e.date ? 1 : 0);
    if (e.date) {
      w.number(static_cast<uint64_t>(e.date->seconds));
      w.number(static_cast<uint64_t>(static_cast<int64_t>(e.date->utcOffsetMinutes)));
    }
    w.bytes(e.messageId);
    w.bytes(e.inReplyTo);
    w.number(e.references.size());
    for (const std::string& id : e.references) w.bytes(id);
  }
  w.number(map.parts.size());
  for (const PartInfo& p : map.parts) {
    w.number(p.parent);
    w.number(p.depth);
    w.number(static_cast<uint64_t>(p.kind));
    for (uint64_t v : {p.header.begin, p.header.end, p.body.begin, p.body.end}) w.number(v);
    w.bytes(p.type);
    w.bytes(p.subtype);
    w.number(p.parameters.size());
    for (const Parameter& param : p.parameters) {
      w.bytes(param.name);
      w.bytes(param.value);
    }
    for (const std::string* s : {&p.transferEncoding, &p.charset, &p.disposition, &p.fileName,
                                 &p.contentId, &p.description}) {
      w.bytes(*s);
    }
    w.number(p.lines);
    w.number(p.envelope);
    w.number(p.opaque ? 1 : 0);
  }
  w.number(map.warnings.size());
  for (const ParseWarning& warning : map.warnings) {
    w.number(static_cast<uint64_t>(warning.offset));
    w.bytes(warning.code);
    w.bytes(warning.item);
  }
  w.number(map.droppedWarnings);
  return std::move(w.out);
}

PartMap decodePartMap(std::string_view stored) {
  if (stored.empty()) throw MessageError("a stored part map cut short");
  if (static_cast<uint8_t>(stored[0]) != kPartMapVersion) {
    throw MessageError("a stored part map of another version");
  }
  Reader r(stored.substr(1));
  PartMap map;
  map.size = r.number();
  map.parsed = r.small(1) == 1;
  map.envelopes.resize(r.count(6 * 8 + 8 + 8 + 8 + 8 + 8));
  for (Envelope& e : map.envelopes) {
    for (auto* list : {&e.from, &e.sender, &e.replyTo, &e.to, &e.cc, &e.bcc})
      *list = readAddresses(r);
    e.subject = r.bytes();
    if (r.small(1) == 1) {
      MailDate date;
      date.seconds = static_cast<int64_t>(r.number());
      const auto offset = static_cast<int64_t>(r.number());
      if (offset < -100 * 60 || offset > 100 * 60)
        throw MessageError("a stored part map with a value out of range");
      date.utcOffsetMinutes = static_cast<int>(offset);
      e.date = date;
    }
    e.messageId = r.bytes();
    e.inReplyTo = r.bytes();
    e.references.resize(r.count(8));
    for (std::string& id : e.references) id = r.bytes();
  }
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(r.count(19 * 8), UINT32_MAX - 1));
  if (count == 0) throw MessageError("a stored part map without parts");
  map.parts.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    PartInfo& p = map.parts[i];
    const uint64_t parent = r.number();
    if (i == 0 ? parent != kNoIndex : parent >= i)
      throw MessageError("a stored part map with a bad parent");
    p.parent = static_cast<uint32_t>(parent);
    p.depth = r.small(1u << 16);
    p.kind = static_cast<PartKind>(r.small(2));
    p.header.begin = r.number();
    p.header.end = r.number();
    p.body.begin = r.number();
    p.body.end = r.number();
    if (p.header.begin > p.header.end || p.body.begin > p.body.end || p.header.end > map.size ||
        p.body.end > map.size) {
      throw MessageError("a stored part map with a bad range");
    }
    p.type = r.bytes();
    p.subtype = r.bytes();
    p.parameters.resize(r.count(16));
    for (Parameter& param : p.parameters) {
      param.name = r.bytes();
      param.value = r.bytes();
    }
    for (std::string* s : {&p.transferEncoding, &p.charset, &p.disposition, &p.fileName,
                           &p.contentId, &p.description}) {
      *s = r.bytes();
    }
    p.lines = r.number();
    const uint64_t envelope = r.number();
    if (envelope != kNoIndex && envelope >= map.envelopes.size()) {
      throw MessageError("a stored part map with a bad envelope");
    }
    p.envelope = static_cast<uint32_t>(envelope);
    p.opaque = r.small(1) == 1;
  }
  map.warnings.resize(r.count(24));
  for (ParseWarning& warning : map.warnings) {
    warning.offset = static_cast<int64_t>(r.number());
    warning.code = r.bytes();
    warning.item = r.bytes();
  }
  map.droppedWarnings = r.small(UINT32_MAX);
  if (map.envelopes.empty()) throw MessageError("a stored part map without an envelope");
  if (!r.done()) throw MessageError("a stored part map with bytes left over");
  return map;
}

}  // namespace postrix::message
