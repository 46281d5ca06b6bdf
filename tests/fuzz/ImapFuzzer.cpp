// The IMAP protocol fuzzer: every input is the bytes a client sent as one
// command. The harness parses it and checks what the library promises of
// any input:
//   - parseCommand answers (never throws) and its error texts are one
//     printable line; every line's literal announcement is read without
//     fault, and an APPEND's head names the literal its line announces;
//   - what a command holds goes back out well-formed: fetch item names,
//     strings (quoted or literal as the writer chooses, the literal's
//     size exact), mailbox names through the wire and folder mappings and
//     back unchanged;
//   - search keys evaluate over a fixed message, and sequence sets
//     resolve, within their bounds.
// A breach aborts, so libFuzzer keeps the input as a crash; the sanitizers
// catch the rest.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imap/Command.h"
#include "imap/FolderNames.h"
#include "imap/Response.h"
#include "imap/Search.h"
#include "imap/SequenceSet.h"
#include "message/Intake.h"

using namespace postrix;
using namespace postrix::imap;

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "imap fuzzer: %s\n", what);
    std::abort();
  }
}

bool isUtf8(const std::string& text) { return message::repairUtf8(text) == text; }

// The writer's string is a quoted string without CR or LF, or a literal
// whose size is its byte count.
void checkString(const std::string& text, bool utf8) {
  ResponseWriter out;
  out.setUtf8(utf8);
  out.string(text);
  const std::string& bytes = out.bytes();
  require(!bytes.empty(), "an empty string token");
  if (bytes[0] == '"') {
    require(bytes.size() >= 2 && bytes.back() == '"', "a quoted string unterminated");
    require(bytes.find_first_of("\r\n", 0) == std::string::npos, "a line break in a quoted string");
    require(utf8 || bytes.find_first_not_of(
                        "\x20\x21\x22\x23\x24\x25\x26\x27\x28\x29\x2a\x2b\x2c\x2d\x2e\x2f"
                        "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                        "abcdefghijklmnopqrstuvwxyz{|}~") == std::string::npos,
            "8-bit bytes quoted without UTF8=ACCEPT");
  } else {
    require(bytes[0] == '{', "a string neither quoted nor literal");
    const size_t close = bytes.find("}\r\n");
    require(close != std::string::npos, "a literal without its size");
    const unsigned long long size = std::strtoull(bytes.c_str() + 1, nullptr, 10);
    require(size == bytes.size() - close - 3, "a literal of the wrong size");
  }
}

void checkMailbox(const std::string& wire) {
  for (const bool utf8 : {false, true}) {
    const std::optional<std::string> name = mailboxFromWire(wire, utf8);
    if (!name) continue;
    require(isUtf8(*name), "a mailbox name from the wire that is not UTF-8");
    checkString(mailboxToWire(*name, utf8), utf8);
    const bool sevenBit = std::all_of(wire.begin(), wire.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!utf8 && sevenBit && *name != "INBOX") {
      require(mailboxToWire(*name, false) == wire, "modified UTF-7 not written back the same");
    }
    const std::optional<MailboxTarget> target = mailboxOfImapName(*name);
    if (target && target->kind == MailboxTarget::Kind::kFolder) {
      require(imapNameOfFolder(target->folder) == *name, "a folder's name not given back");
    }
  }
}

struct FixedMessage final : SearchSubject {
  uint32_t sequenceNumber() const override { return 2; }
  uint32_t uid() const override { return 7; }
  bool hasFlag(std::string_view flag) const override { return flag == "\\Seen"; }
  bool isRecent() const override { return false; }
  message::MailDate internalDate() const override { return {1700000000, 60}; }
  uint64_t size() const override { return 1234; }
  std::optional<message::MailDate> sentDate() const override {
    return message::MailDate{1699990000, -300};
  }
  std::vector<std::string> headerValues(std::string_view) override {
    return {
        "Stra\xC3\x9F"
        "e <a@example.org>",
        "x\xFF"};
  }
  void feedText(TextMatcher& matcher, bool) override {
    matcher.feed("Gr\xC3\xBC\xC3");
    matcher.feed(
        "\x9F"
        "e");
    matcher.restart();
    matcher.feed("\xF0\x9F\x98");
  }
};

void checkSet(const SequenceSet& set) {
  const ResolvedSet resolved = resolveSequenceNumbers(set, 20);
  require(resolved.numbers.size() <= 20, "more numbers than messages");
  for (size_t i = 0; i < resolved.numbers.size(); ++i) {
    require(resolved.numbers[i] >= 1 && resolved.numbers[i] <= 20, "a number outside the box");
    require(i == 0 || resolved.numbers[i] > resolved.numbers[i - 1], "numbers not ascending");
  }
  const uint32_t uids[] = {3, 9, 10, 4000000000u};
  const std::vector<uint32_t> byUid = resolveUids(set, uids);
  require(byUid.size() <= 4, "more messages than the box holds");
  require(parseSequenceSet(formatSequenceSet(set)) == set, "a set not written back the same");
}

void checkCommand(const Command& command) {
  require(!command.tag.empty() && command.tag.find_first_of(" \r\n+") == std::string::npos,
          "a bad tag taken");
  std::visit(
      [&](const auto& args) {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, FetchArguments>) {
          checkSet(args.set);
          for (const FetchItem& item : args.items) {
            const std::string name = fetchItemName(item);
            require(name.find_first_of("\r\n") == std::string::npos, "a line break in an item");
          }
        } else if constexpr (std::is_same_v<T, SearchArguments>) {
          FixedMessage message;
          matches(args.key, message, SearchScope{20, 4000000000u});
        } else if constexpr (std::is_same_v<T, MailboxArguments>) {
          checkMailbox(args.mailbox);
        } else if constexpr (std::is_same_v<T, CopyArguments>) {
          checkSet(args.set);
          checkMailbox(args.mailbox);
        } else if constexpr (std::is_same_v<T, LoginArguments>) {
          checkString(args.user, false);
          checkString(args.password, true);
        } else if constexpr (std::is_same_v<T, ListArguments>) {
          for (const std::string& pattern : args.patterns) {
            matchesListPattern("Archive/2024/Q1", joinListPattern(args.reference, pattern));
          }
        } else if constexpr (std::is_same_v<T, AuthenticateArguments>) {
          if (args.initialResponse) decodePlainResponse(*args.initialResponse);
        } else if constexpr (std::is_same_v<T, AppendArguments>) {
          if (args.internalDate) {
            require(parseDateTime(formatDateTime(*args.internalDate)) == args.internalDate,
                    "a date-time not written back the same");
          }
        }
      },
      command.arguments);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // The reader's view: each line's announcement.
  for (size_t begin = 0; begin <= bytes.size();) {
    const size_t end = bytes.find('\n', begin);
    const std::string_view line = std::string_view(bytes).substr(
        begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
    if (const std::optional<LiteralAnnouncement> literal = literalAtEnd(line)) {
      require(line.find('{') != std::string_view::npos, "an announcement without a brace");
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }

  if (const std::optional<AppendStart> start = parseAppendStart(bytes)) {
    require(literalAtEnd(bytes) == start->literal, "an APPEND's literal not the line's");
  }

  const ParsedCommand parsed = parseCommand(bytes);
  if (const auto* error = std::get_if<ParseError>(&parsed)) {
    require(!error->tag.empty(), "an error without a tag");
    require(!error->text.empty(), "an error without a text");
    for (const char c : error->text) {
      require(c >= 0x20 && c < 0x7F, "an error text that is not one printable line");
    }
  } else {
    checkCommand(std::get<Command>(parsed));
  }

  // The folder mapping is one-to-one for any name (no folder is named "").
  if (!bytes.empty()) {
    const std::optional<MailboxTarget> back = mailboxOfImapName(imapNameOfFolder(bytes));
    require(back && back->kind == MailboxTarget::Kind::kFolder && back->folder == bytes,
            "a folder name not given back by its IMAP name");
  }
  if (isUtf8(bytes)) {
    require(decodeModifiedUtf7(encodeModifiedUtf7(bytes)) == bytes,
            "modified UTF-7 that does not decode to its text");
  }
  checkString(bytes, false);
  checkString(bytes, true);
  return 0;
}
