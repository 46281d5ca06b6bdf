// Blob streams: large contents written and read in chunks, so memory stays
// flat whatever their size.
//
// A NewBlob is made before the transaction that names it (so the slow part,
// writing, holds no lock), filled by write() and copyFrom(), closed by
// finish(), named by that transaction (MailStore::addBlobItem) and kept by
// keep() once it committed. A NewBlob destroyed without keep() leaves
// nothing behind that a consistency check would count (at most an orphan
// the check collects, if the process dies first). Its bytes are durable
// once finish() returned and the store's syncNewBlobs() ran.
//
// A ContentSource reads one stored item's bytes. Opened inside a read
// transaction that found the item, it stays readable for its lifetime even
// if the message is removed meanwhile.
//
// Failures throw EngineError: kReadFailure, kWriteFailure, kDiskFull,
// kMaximumExceeded (a content of 4 GiB or more), kDatabaseInaccessible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace postrix::store {

class ContentSource;

class NewBlob {
 public:
  virtual ~NewBlob() = default;

  // Appends size bytes.
  virtual void write(const void* data, size_t size) = 0;
  // Appends the bytes of the open file fd, from its start to its end, in
  // chunks; answers how many. Throws kReadFailure for fd, kMaximumExceeded
  // past limit bytes.
  virtual uint64_t copyFrom(int fd, uint64_t limit) = 0;
  // Every byte is written: flushes them. No write may follow.
  virtual void finish() = 0;
  // The bytes written so far.
  virtual uint64_t size() const = 0;
  // After finish(): a reader over the bytes written, before any transaction
  // names them (mail taken in is parsed from there). Throws kReadFailure.
  virtual std::unique_ptr<ContentSource> openWritten() const = 0;
  // The transaction that names this blob committed: never discard it.
  virtual void keep() = 0;
};

class ContentSource {
 public:
  virtual ~ContentSource() = default;

  // Reads up to size bytes from offset into buffer; answers the bytes read,
  // fewer only at the end of the content.
  virtual size_t read(uint64_t offset, void* buffer, size_t size) = 0;
  // Writes the whole content to the end of the open file fd, in chunks;
  // answers the bytes written. Throws kDiskFull or kWriteFailure for fd.
  virtual uint64_t copyTo(int fd) = 0;
};

}  // namespace postrix::store
