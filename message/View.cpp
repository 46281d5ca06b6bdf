// The view the Tcl commands show of a message taken in (View.h).
#include "message/View.h"

#include <libxml/HTMLparser.h>

#include <cstring>
#include <mutex>

#include "message/MediaTypes.h"
#include "message/PartReader.h"

namespace postrix::message {
namespace {

constexpr size_t kMaxFileNameBytes = 255;

std::string withoutControls(std::string_view text) {
  std::string out = repairUtf8(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = ' ';
  }
  return out;
}

bool isAttachment(const PartInfo& part) { return part.disposition == "attachment"; }

// Whether part lies inside an attached message (below a kMessage part).
bool insideMessage(const PartMap& map, uint32_t index) {
  for (uint32_t i = map.parts[index].parent; i != kNoIndex; i = map.parts[i].parent) {
    if (map.parts[i].kind == PartKind::kMessage) return true;
  }
  return false;
}

std::string generatedName(const PartInfo& part, uint32_t index) {
  const std::string type = part.type + "/" + part.subtype;
  std::string extension =
      part.kind == PartKind::kMessage ? "eml" : MediaTypes::system().extensionFor(type);
  if (extension.empty()) extension = part.type == "text" ? "txt" : "bin";
  return "part-" + std::to_string(index + 1) + "." + extension;
}

// Cuts text to at most size bytes on a UTF-8 character boundary.
std::string_view cutUtf8(std::string_view text, size_t size) {
  if (text.size() <= size) return text;
  size_t cut = size;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void initLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

std::string showAddress(const MailAddress& address) {
  const std::string name = withoutControls(address.name);
  const std::string addr = withoutControls(address.address);
  const size_t first = name.find_first_not_of(' ');
  const std::string trimmedName = first == std::string::npos
                                      ? std::string()
                                      : name.substr(first, name.find_last_not_of(' ') - first + 1);
  if (trimmedName.empty() || trimmedName == addr) return addr;
  if (addr.empty()) return trimmedName;
  return trimmedName + " <" + addr + ">";
}

std::string safeFileName(std::string_view name, std::string_view fallback) {
  std::string out = repairUtf8(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '/' || c == '\\') c = '_';
  }
  const size_t first = out.find_first_not_of(". ");
  out = first == std::string::npos ? std::string() : out.substr(first);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > kMaxFileNameBytes) {
    // Keep a short extension ("….pdf") where there is one.
    const size_t dot = out.rfind('.');
    std::string extension;
    if (dot != std::string::npos && out.size() - dot <= 16) extension = out.substr(dot);
    out = std::string(cutUtf8(out, kMaxFileNameBytes - extension.size())) + extension;
  }
  if (out.empty())
    return fallback.empty() ? std::string("attachment") : safeFileName(fallback, "attachment");
  return out;
}

MessageView viewMessage(const PartMap& map) {
  MessageView view;
  if (!map.envelopes.empty()) {
    const Envelope& envelope = map.envelopes[0];
    if (!envelope.from.empty()) {
      view.sender = showAddress(envelope.from[0]);
    } else if (!envelope.sender.empty()) {
      view.sender = showAddress(envelope.sender[0]);
    }
    view.subject = withoutControls(envelope.subject);
  }
  const uint32_t count = static_cast<uint32_t>(map.parts.size());
  auto candidate = [&](uint32_t i, const char* subtype) {
    const PartInfo& part = map.parts[i];
    return part.kind == PartKind::kLeaf && !part.opaque && part.type == "text" &&
           part.subtype == subtype && !isAttachment(part) && !insideMessage(map, i);
  };
  for (uint32_t i = 0; i < count && view.textOrigin == TextOrigin::kNone; ++i) {
    if (candidate(i, "plain")) view.textOrigin = TextOrigin::kPlain, view.textPart = i;
  }
  for (uint32_t i = 0; i < count && view.textOrigin == TextOrigin::kNone; ++i) {
    if (candidate(i, "html")) view.textOrigin = TextOrigin::kHtml, view.textPart = i;
  }
  for (uint32_t i = 0; i < count && view.textOrigin == TextOrigin::kNone; ++i) {
    const PartInfo& part = map.parts[i];
    const bool empty =
        part.kind == PartKind::kMultipart && (i + 1 == count || map.parts[i + 1].parent != i);
    if (empty && !insideMessage(map, i)) view.textOrigin = TextOrigin::kPreamble, view.textPart = i;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const PartInfo& part = map.parts[i];
    if (insideMessage(map, i)) continue;
    if (part.kind == PartKind::kMultipart) continue;
    if (part.kind == PartKind::kLeaf && view.textOrigin == TextOrigin::kPlain && i == view.textPart)
      continue;
    view.attachments.push_back({i, safeFileName(part.fileName, generatedName(part, i)),
                                part.type + "/" + part.subtype, part.body.size()});
  }
  return view;
}

void writeViewText(const PartMap& map, const MessageView& view, PartSource& source,
                   ByteSink& sink) {
  if (view.textOrigin == TextOrigin::kNone || view.textPart >= map.parts.size()) return;
  if (view.textOrigin == TextOrigin::kPlain) {
    PartReader(map, view.textPart, source).copyTo(sink);
    return;
  }
  if (view.textOrigin == TextOrigin::kPreamble) {
    // The preamble as it stands, as UTF-8 text.
    PartMap whole = map;
    PartInfo& part = whole.parts[view.textPart];
    part.kind = PartKind::kLeaf;
    part.type = "text";
    part.subtype = "plain";
    part.transferEncoding.clear();
    PartReader(whole, view.textPart, source).copyTo(sink);
    return;
  }
  PartReader reader(map, view.textPart, source);
  HtmlToText html;
  std::string buffer(kChunkBytes, '\0');
  while (const size_t got = reader.read(buffer.data(), buffer.size())) {
    html.feed(std::string_view(buffer.data(), got));
    sink.write(html.take());
  }
  html.finish();
  sink.write(html.take());
}

std::string viewText(const PartMap& map, const MessageView& view, PartSource& source) {
  StringSink sink;
  writeViewText(map, view, source, sink);
  return std::move(sink.bytes);
}

// ---- HTML to text ----

struct HtmlToText::State {
  std::string out;
  int skipping = 0;  // inside script, style, head...
  int preformatted = 0;
  int newlines = 0;    // line breaks owed before the next text
  bool space = false;  // a blank owed before the next text
  bool started = false;

  void text(const char* chars, size_t size) {
    if (skipping > 0) return;
    for (size_t i = 0; i < size; ++i) {
      const char c = chars[i];
      const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
      if (preformatted > 0 && (c == '\n')) {
        ++newlines;
        continue;
      }
      if (blank && preformatted == 0) {
        space = true;
        continue;
      }
      if (started && newlines > 0) {
        out.append(static_cast<size_t>(std::min(newlines, 2)), '\n');
      } else if (started && space) {
        out.push_back(' ');
      }
      newlines = 0;
      space = false;
      started = true;
      out.push_back(c == '\r' ? ' ' : c);
    }
  }
  void lineBreak(bool hard) {
    if (hard) {
      ++newlines;
    } else if (newlines == 0) {
      newlines = 1;
    }
    space = false;
  }
};

namespace {

bool oneOf(const char* name, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (std::strcmp(name, n) == 0) return true;
  }
  return false;
}

bool isSkipped(const char* name) {
  return oneOf(name, {"script", "style", "head", "noscript", "template"});
}

bool isBlock(const char* name) {
  return oneOf(
      name,
      {"p",          "div",     "h1",    "h2",      "h3",         "h4",    "h5",       "h6",
       "ul",         "ol",      "li",    "dl",      "dt",         "dd",    "table",    "tr",
       "blockquote", "pre",     "hr",    "address", "article",    "aside", "section",  "header",
       "footer",     "nav",     "main",  "figure",  "figcaption", "form",  "fieldset", "center",
       "title",      "caption", "tbody", "thead",   "tfoot"});
}

HtmlToText::State& stateOf(void* context) {
  auto* parser = static_cast<htmlParserCtxtPtr>(context);
  return *static_cast<HtmlToText::State*>(parser->_private);
}

void onStart(void* context, const xmlChar* tag, const xmlChar**) {
  auto& state = stateOf(context);
  const char* name = reinterpret_cast<const char*>(tag);
  if (isSkipped(name)) ++state.skipping;
  if (std::strcmp(name, "pre") == 0) ++state.preformatted;
  if (std::strcmp(name, "br") == 0) {
    state.lineBreak(true);
  } else if (isBlock(name)) {
    state.lineBreak(false);
  } else if (oneOf(name, {"td", "th"})) {
    state.space = true;
  }
}

void onEnd(void* context, const xmlChar* tag) {
  auto& state = stateOf(context);
  const char* name = reinterpret_cast<const char*>(tag);
  if (isSkipped(name) && state.skipping > 0) --state.skipping;
  if (std::strcmp(name, "pre") == 0 && state.preformatted > 0) --state.preformatted;
  if (isBlock(name)) state.lineBreak(false);
}

void onText(void* context, const xmlChar* chars, int size) {
  stateOf(context).text(reinterpret_cast<const char*>(chars), static_cast<size_t>(size));
}

}  // namespace

HtmlToText::HtmlToText() : state_(std::make_unique<State>()) {
  initLibxml();
  htmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.startElement = onStart;
  sax.endElement = onEnd;
  sax.characters = onText;
  sax.cdataBlock = onText;
  htmlParserCtxtPtr parser =
      htmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (!parser) throw std::bad_alloc();
  htmlCtxtUseOptions(parser, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                 HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC);
  parser->_private = state_.get();
  context_ = parser;
}

HtmlToText::~HtmlToText() {
  auto* parser = static_cast<htmlParserCtxtPtr>(context_);
  if (parser->myDoc) xmlFreeDoc(parser->myDoc);
  htmlFreeParserCtxt(parser);
}

void HtmlToText::feed(std::string_view html) {
  auto* parser = static_cast<htmlParserCtxtPtr>(context_);
  // libxml2 takes an int size: feed in pieces.
  while (!html.empty()) {
    const size_t piece = std::min<size_t>(html.size(), 1 << 20);
    htmlParseChunk(parser, html.data(), static_cast<int>(piece), 0);
    html.remove_prefix(piece);
  }
}

void HtmlToText::finish() {
  auto* parser = static_cast<htmlParserCtxtPtr>(context_);
  htmlParseChunk(parser, nullptr, 0, 1);
  if (!state_->out.empty() || state_->started) state_->out.push_back('\n');
}

std::string HtmlToText::take() {
  std::string out = std::move(state_->out);
  state_->out.clear();
  return out;
}

std::string htmlToText(std::string_view html) {
  HtmlToText converter;
  converter.feed(html);
  converter.finish();
  return converter.take();
}

}  // namespace postrix::message
