// Import readers: messages read out of mbox files, Maildir++ trees and
// single .eml files, each handed on as the bytes to store and what the mail
// file says beside them (read state and flags, date, folder).
//
// The readers mirror the export writers (Export.h):
//   mbox     a message starts at a "From " line that begins the file or
//            follows an empty line; that empty line belongs to no message.
//            Quoted lines lose one ">" (mboxrd: every ">...>From ",
//            mboxo: ">From " only). The From_ line and the fields that mbox
//            writers add to the top header block (Status, X-Status,
//            X-Keywords, X-UID, Content-Length, with their continuation
//            lines) are read as the sender, date and flags, and are not
//            part of the bytes; every other byte is kept as it stands.
//            Content-Length is not used to split: writers that set it do not
//            agree on what it counts, and a From_ line is always there.
//   Maildir  the messages of cur/ and new/ (never tmp/), flags from the
//            name's ":2," info (S read, R answered, F flagged, T deleted,
//            D draft; other letters ignored), the date from the file's
//            modification time (the name's leading time when that is not
//            set); the Maildir++ subfolders ".Work.2024" as folders
//            "Work/2024", their names decoded from IMAP's modified UTF-7.
//   EML      one message per file, its bytes exactly; the date from the
//            file's modification time.
//
// Every reader streams: a message's bytes are read in chunks through a
// PartSource when the consumer asks for them, so no message is ever held
// whole. A message a reader cannot hand on (bytes of an mbox before its
// first From_ line, an empty message, a file that cannot be read) comes
// with a problem that says why, so the caller can report it and go on.
//
//   message::MboxReader reader("inbox.mbox");
//   while (reader.next()) {
//     if (!reader.problem().empty()) { report(reader.envelope().origin, reader.problem());
//     continue; } store(reader.content(), reader.size(), reader.envelope());
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/Streams.h"

namespace postrix::message {

// What a mail file says of a message beside its bytes.
struct ImportEnvelope {
  std::string sender;                 // the mbox From_ line's sender; empty elsewhere
  int64_t receivedAt = 0;             // seconds since 1970 UTC; 0 when the file does not say
  bool read = false;                  // seen: Maildir S (in cur/), mbox Status R
  bool answered = false;              // Maildir R, X-Status A
  bool flagged = false;               // Maildir F, X-Status F
  bool deleted = false;               // Maildir T, X-Status D
  bool draft = false;                 // Maildir D, X-Status T
  std::vector<std::string> keywords;  // X-Keywords, in their order
  std::string folder;  // a Maildir++ folder, "Work/2024"; "" for the inbox and elsewhere
  std::string origin;  // where it was, for reports: "inbox.mbox:120" or a file's path
};

// Reads the messages of one mail file or tree, in order.
class MailReader {
 public:
  virtual ~MailReader() = default;

  // Moves to the next message; false when there is none left. Throws
  // MessageError when the mail file itself cannot be read.
  virtual bool next() = 0;
  // The current message's envelope.
  virtual const ImportEnvelope& envelope() const = 0;
  // Why the current message cannot be taken: empty when it can.
  virtual const std::string& problem() const = 0;
  // The current message's bytes as they are to be stored, read from offset
  // 0 upwards (an earlier offset starts over); valid until next(). Reads
  // throw MessageError when the file fails or changed since next().
  virtual PartSource& content() = 0;
  // The number of bytes content() gives.
  virtual uint64_t size() const = 0;
};

// How an mbox file quotes lines that would read as From_ lines.
enum class MboxQuoting {
  kMboxrd,  // ">From " and ">>From " alike lose one ">" (what the export writes)
  kMboxo,   // only ">From " loses its ">"; ">>From " stays as it is
};

class MboxReader final : public MailReader {
 public:
  // Opens the file path. Throws MessageError when it cannot be opened or is
  // no regular file.
  explicit MboxReader(const std::string& path, MboxQuoting quoting = MboxQuoting::kMboxrd);
  ~MboxReader() override;

  bool next() override;
  const ImportEnvelope& envelope() const override { return envelope_; }
  const std::string& problem() const override { return problem_; }
  PartSource& content() override;
  uint64_t size() const override { return size_; }

  class Scan;  // the pass that finds a message's end and its bytes (Import.cpp)

 private:
  std::string path_;
  MboxQuoting quoting_;
  int fd_ = -1;
  uint64_t fileSize_ = 0;
  uint64_t position_ = 0;  // where the next message's From_ line starts
  uint64_t line_ = 1;      // the line number at position_
  bool started_ = false;
  ImportEnvelope envelope_;
  std::string problem_;
  uint64_t size_ = 0;
  std::unique_ptr<PartSource> content_;
};

// The messages of a Maildir++ tree: the inbox at root (when it has cur/ or
// new/), then each subfolder in name order; in each, the messages of new/
// and cur/ in the order of their names (the time they were delivered).
class MaildirReader final : public MailReader {
 public:
  // Lists the tree at root. Throws MessageError when root cannot be read
  // or holds no Maildir folder.
  explicit MaildirReader(const std::string& root);
  ~MaildirReader() override;

  bool next() override;
  const ImportEnvelope& envelope() const override { return envelope_; }
  const std::string& problem() const override { return problem_; }
  PartSource& content() override;
  uint64_t size() const override { return size_; }

  // The folder names found, in the order they are read ("" the inbox).
  const std::vector<std::string>& folders() const { return folders_; }

  struct Entry;

 private:
  std::vector<std::string> folders_;
  std::vector<Entry> entries_;
  size_t next_ = 0;
  ImportEnvelope envelope_;
  std::string problem_;
  uint64_t size_ = 0;
  std::unique_ptr<PartSource> content_;
};

// The messages of .eml files, one a file, in the order given.
class EmlReader final : public MailReader {
 public:
  explicit EmlReader(std::vector<std::string> paths);
  ~EmlReader() override;

  bool next() override;
  const ImportEnvelope& envelope() const override { return envelope_; }
  const std::string& problem() const override { return problem_; }
  PartSource& content() override;
  uint64_t size() const override { return size_; }

 private:
  std::vector<std::string> paths_;
  size_t next_ = 0;
  ImportEnvelope envelope_;
  std::string problem_;
  uint64_t size_ = 0;
  std::unique_ptr<PartSource> content_;
};

// Parses the date of an mbox From_ line ("Tue Mar  5 14:07:09 2024", as
// asctime writes it, in UTC unless a "+0100" zone follows the time or the
// year); answers seconds since 1970 UTC, or 0 when it is no date.
int64_t parseFromLineDate(std::string_view text);

}  // namespace postrix::message
