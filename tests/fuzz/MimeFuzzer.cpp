// The MIME intake fuzzer: every input is a message taken in. It is parsed
// into its part map with small limits (so deep and wide inputs reach them),
// and the harness checks what the library promises of any input:
//   - every range of the map lies inside the message, parents come before
//     their parts, and the map survives its stored form unchanged;
//   - the view's texts and attachment names are valid UTF-8, the names
//     safe to save (no "/", "\", control character, leading dot; at most
//     255 bytes);
//   - every part decodes, in small chunks and whole alike, to as many
//     bytes as decodedSize counts, and the text item is valid UTF-8.
// A breach aborts, so libFuzzer keeps the input as a crash; the sanitizers
// catch the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "message/Intake.h"
#include "message/PartReader.h"
#include "message/View.h"

using namespace postrix::message;

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "mime fuzzer: %s\n", what);
    std::abort();
  }
}

bool isUtf8(const std::string& text) { return repairUtf8(text) == text; }

void checkName(const std::string& name) {
  require(!name.empty() && name.size() <= 255, "an attachment name empty or too long");
  require(isUtf8(name), "an attachment name that is not UTF-8");
  require(name[0] != '.' && name[0] != ' ', "an attachment name with a leading dot or blank");
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    require(u >= 32 && u != 127 && c != '/' && c != '\\', "an unsafe character in a name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  StringSource source(bytes);
  IntakeLimits limits;
  limits.maxParts = 64;
  limits.maxDepth = 8;
  limits.maxHeaderBytes = 16 * 1024;
  limits.maxHeaderField = 2 * 1024;
  limits.maxUnparsedBytes = 4 * 1024;
  limits.maxWarnings = 16;
  const PartMap map = parseMessage(source, bytes.size(), limits);

  require(map.size == size, "a map of another size");
  require(!map.parts.empty() && !map.envelopes.empty(), "a map without its part or envelope");
  require(map.parts.size() <= limits.maxParts + 1, "more parts than the limit");
  // The warning of a cut is kept past the limit.
  require(map.warnings.size() <= limits.maxWarnings + 1, "more warnings than the limit");
  for (uint32_t i = 0; i < map.parts.size(); ++i) {
    const PartInfo& part = map.parts[i];
    require(i == 0 ? part.parent == kNoIndex : part.parent < i, "a parent after its part");
    require(part.header.begin <= part.header.end && part.header.end <= size, "a header outside");
    require(part.body.begin <= part.body.end && part.body.end <= size, "a body outside");
    require(part.envelope == kNoIndex || part.envelope < map.envelopes.size(), "a bad envelope");
    require(isUtf8(part.fileName) && isUtf8(part.type + part.subtype + part.charset),
            "part text that is not UTF-8");
  }
  for (const Envelope& envelope : map.envelopes) {
    require(isUtf8(envelope.subject) && isUtf8(envelope.messageId), "envelope text not UTF-8");
    for (const MailAddress& a : envelope.from)
      require(isUtf8(a.name + a.address), "an address not UTF-8");
  }
  require(decodePartMap(encodePartMap(map)) == map, "the stored form changed the map");

  const MessageView view = viewMessage(map);
  require(isUtf8(view.sender) && isUtf8(view.subject), "a sender or subject that is not UTF-8");
  for (const AttachmentView& attachment : view.attachments) checkName(attachment.fileName);
  require(isUtf8(viewText(map, view, source)), "a text item that is not UTF-8");

  for (uint32_t i = 0; i < map.parts.size(); ++i) {
    const std::string whole = readPart(map, i, source);
    PartReader reader(map, i, source);
    std::string chunked;
    char buffer[5];
    while (const size_t got = reader.read(buffer, sizeof buffer)) chunked.append(buffer, got);
    require(chunked == whole, "a part decoded otherwise in chunks");
    for (const TextConversion conversion : {TextConversion::kAsStored, TextConversion::kUtf8}) {
      require(
          decodedSize(map, i, source, conversion) == readPart(map, i, source, conversion).size(),
          "a decoded size that is not the size decoded");
    }
  }
  return 0;
}
