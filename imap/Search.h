// SEARCH evaluation (RFC 3501 6.4.4): whether a message meets a search key,
// over what the session knows of the message (SearchSubject). Strings are
// matched as UTF-8 substrings, letter case aside under Unicode's full case
// folding (ICU), so "STRASSE" finds "Straße"; body and text searches go to
// the session, which streams the decoded parts through a TextMatcher.
//
//   struct Row : imap::SearchSubject { ... };         // backed by the engine's view
//   imap::SearchScope scope{exists, largestUid};
//   for (Row& row : rows)
//     if (imap::matches(arguments.key, row, scope)) hits.push_back(row.uid());
//
// Dates (RFC 3501 6.4.4): BEFORE, ON and SINCE compare the day of the
// internal date, SENTBEFORE, SENTON and SENTSINCE the day of the Date:
// field, each day taken in the zone the date carries ("disregarding time
// and timezone"); a message without a Date: field meets no SENT* key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/Command.h"
#include "message/Intake.h"

namespace postrix::imap {

// Finds one UTF-8 string in a text fed to it in chunks, letter case aside
// (ICU's full case folding, so "ß" and "ss" are one), across chunk
// boundaries, which may fall inside a character. Bytes that are not UTF-8
// are taken as U+FFFD, which matches only itself. An empty needle is found
// in every text, empty ones too.
class TextMatcher {
 public:
  explicit TextMatcher(std::string_view needle);
  ~TextMatcher();
  TextMatcher(TextMatcher&&) noexcept;
  TextMatcher& operator=(TextMatcher&&) noexcept;

  // The next bytes of the text. Once found(), further bytes change nothing.
  void feed(std::string_view bytes);
  // A new text: what was fed so far cannot be the start of a match.
  void restart();
  bool found() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether text holds needle, as TextMatcher finds it.
bool containsText(std::string_view text, std::string_view needle);

// What a search reads of one message. Called during one matches() call;
// each function may be called more than once.
class SearchSubject {
 public:
  virtual ~SearchSubject() = default;
  virtual uint32_t sequenceNumber() const = 0;
  virtual uint32_t uid() const = 0;
  // Whether the message has flag ("\Seen", "$Junk"), letter case aside.
  virtual bool hasFlag(std::string_view flag) const = 0;
  virtual bool isRecent() const = 0;
  virtual message::MailDate internalDate() const = 0;
  virtual uint64_t size() const = 0;  // RFC822.SIZE
  // Its modification sequence (RFC 7162; 0 where there are none).
  virtual uint64_t modseq() const { return 0; }
  // The Date: field, none when missing or not a date.
  virtual std::optional<message::MailDate> sentDate() const = 0;
  // The values of the message's own header fields named name (letter case
  // aside), decoded to UTF-8: the session answers them from the stored
  // header block (headerFieldValues, Structure.h) and the header decoding
  // of message/.
  virtual std::vector<std::string> headerValues(std::string_view name) = 0;
  // Feeds matcher the decoded text of the message: with header, the header
  // fields' decoded values too (TEXT), else the body alone (BODY), calling
  // matcher.restart() between parts; may stop early once matcher.found().
  virtual void feedText(TextMatcher& matcher, bool header) = 0;
};

// "*" of the mailbox searched.
struct SearchScope {
  uint32_t messages = 0;    // for sequence sets
  uint32_t largestUid = 0;  // for UID sets
};

// Whether message meets key. Within kAnd, keys that read only the
// message's flags, numbers and dates are tried before header and text
// keys, so a cheap key that fails spares the reading.
bool matches(const SearchKey& key, SearchSubject& message, const SearchScope& scope);

// The day (days since 1970-01-01) of date in its own zone.
int64_t dayOf(const message::MailDate& date);

}  // namespace postrix::imap
