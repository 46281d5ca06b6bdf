// IMAP sequence sets (RFC 3501 9, "sequence-set"): message numbers or UIDs
// as a client writes them ("1:4,7,9:*"), and their resolution against one
// mailbox, where "*" stands for the largest number in use.
//
//   SequenceSet set = parseSequenceSet("2:*,1").value();
//   resolveSequenceNumbers(set, 5)      -> {1, 2, 3, 4, 5}
//   resolveUids(set, {3, 8, 12})        -> {1, 2, 3}   (sequence numbers)
//
// Pure functions; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace postrix::imap {

// "*" in a range: the largest sequence number or UID of the mailbox. No
// number a client writes is 0, so 0 is free to stand for it.
inline constexpr uint32_t kStar = 0;

// One range as written: "4" is {4, 4}, "4:2" is {4, 2} (either order means
// the same), "3:*" is {3, kStar}.
struct SequenceRange {
  uint32_t first = 0;
  uint32_t last = 0;
  bool operator==(const SequenceRange&) const = default;
};

struct SequenceSet {
  std::vector<SequenceRange> ranges;  // in the order written; never empty once parsed
  bool operator==(const SequenceSet&) const = default;
};

// Parses text (the whole of it) as a sequence-set: nz-numbers up to
// 4294967295, "*", ranges and commas. Answers nullopt for anything else
// ("", "0", "1,", "1:", "4294967296").
std::optional<SequenceSet> parseSequenceSet(std::string_view text);

// The set as a client would write it ("1:4,7,9:*"), for tests and logs.
std::string formatSequenceSet(const SequenceSet& set);

// Whether value lies in set, "*" being star (the mailbox's message count
// for sequence numbers, its largest UID for UIDs). A range "n:*" with n
// above star still holds star (RFC 3501 6.4.8: "559:*" always includes the
// last message).
bool contains(const SequenceSet& set, uint32_t value, uint32_t star);

// Resolving a set of message sequence numbers in a mailbox of messages
// messages: the numbers, ascending and each once. RFC 3501 7.1 makes a
// number beyond the mailbox an error: outOfRange is then true and numbers
// holds those in range. A range with "*" in an empty mailbox names no
// message and is no error ("1:*" is how clients ask for everything).
struct ResolvedSet {
  std::vector<uint32_t> numbers;
  bool outOfRange = false;
};
ResolvedSet resolveSequenceNumbers(const SequenceSet& set, uint32_t messages);

// Resolving a UID set in a mailbox whose UIDs, in sequence order (so
// ascending), are uids: the sequence numbers (1-based, ascending) of the
// messages whose UID lies in the set. UIDs that no message has are no
// error (RFC 3501 6.4.8); "*" is the last message's UID.
std::vector<uint32_t> resolveUids(const SequenceSet& set, std::span<const uint32_t> uids);

// A set written compactly from ascending, distinct values ("1:3,7"): for
// COPYUID and APPENDUID (RFC 4315) and the server's untagged answers.
std::string compactSet(std::span<const uint32_t> ascending);

}  // namespace postrix::imap
