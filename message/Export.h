// Export writers: messages written out as mbox (mboxrd), Maildir++ and
// single .eml files, for other mail software to read.
//
// Every writer streams each message from its MessageContent in chunks,
// fsyncs what it wrote (the file and the folder that names it), and leaves
// no half-written file behind: a message goes to a temporary file first and
// gets its final name only once every byte is durable. A writer never
// replaces a file that exists. Failures throw MessageError with the path
// and the system's reason. docs/standard-mail.md describes the formats.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "message/Render.h"

namespace postrix::message {

// What an export keeps beside a message's bytes.
struct ExportEnvelope {
  std::string sender;      // the envelope sender (mbox's From_ line); empty: MAILER-DAEMON
  int64_t receivedAt = 0;  // seconds since 1970 UTC: From_ line, file times
  bool read = false;       // the reader has seen it
};

class FileSink;

// An mbox file in the mboxrd form: each message after a From_ line
// ("From sender Tue Mar  5 14:07:09 2024", the time in UTC), its lines that
// match ">*From " quoted with one more ">", a "Status:" field ("RO" read,
// "O" unread) added as the last field of its header block, LF line ends,
// and an empty line after it.
//
// The file appears at path on commit(), whole; a writer destroyed before
// that removes what it wrote. Throws MessageError when path exists.
class MboxWriter {
 public:
  explicit MboxWriter(std::string path);
  ~MboxWriter();
  MboxWriter(const MboxWriter&) = delete;
  MboxWriter& operator=(const MboxWriter&) = delete;

  // Appends one message. When it throws, the file holds part of that
  // message: the writer is spoilt, and commit() throws.
  void add(const MessageContent& message, const ExportEnvelope& envelope);
  // fsyncs the file and gives it its name. No add may follow.
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  std::unique_ptr<FileSink> file_;
  bool committed_ = false;
  bool spoilt_ = false;
};

// A Maildir++ folder tree (the layout of Courier and Dovecot): the inbox at
// root, folder "Work/2024" at root/.Work.2024, each with tmp/, new/ and
// cur/, created as needed (a subfolder also gets its "maildirfolder"
// file). A message is written to tmp/ under a unique name, fsynced, and
// renamed into new/ when unread or into cur/ with ":2,S" when read; its
// file times are its received time.
class MaildirWriter {
 public:
  // Creates root (and its parent folders) if missing.
  explicit MaildirWriter(std::string root);

  // Writes one message into folder ("" for the inbox, names separated by
  // "/"); answers the path of its file. A folder name is UTF-8; what is not
  // printable ASCII is written in IMAP's modified UTF-7 as Courier and
  // Dovecot expect. Maildir++ separates the levels of a name with ".", so
  // a part cannot hold one: throws std::invalid_argument for a name with an
  // empty part, a part that holds "." or a control character, or a name
  // that is not UTF-8.
  std::string add(const MessageContent& message, const ExportEnvelope& envelope,
                  std::string_view folder = {});

  // The folder that holds folder's tmp/, new/ and cur/, created if missing.
  std::string folderPath(std::string_view folder);

 private:
  std::string root_;
  std::set<std::string> made_;  // folders known to exist
};

// Writes one message to the file path, whole or not at all; its file times
// are envelope.receivedAt when nonzero. Throws MessageError when path
// exists or cannot be written.
void writeEml(const std::string& path, const MessageContent& message,
              const ExportEnvelope& envelope = {});

// Removes the temporary files the writers are writing and have not named
// yet, for a signal handler that ends the process: it only calls unlink,
// so it is async-signal-safe. Files finished and named stay.
void removeUnfinishedFiles() noexcept;

// The folder name in IMAP's modified UTF-7 (RFC 3501 5.1.3). Throws
// std::invalid_argument when name is not UTF-8.
std::string modifiedUtf7(std::string_view name);

}  // namespace postrix::message
