// Copying a whole post office from one store to another, of the same
// backend or another: every row as it is, ids, UIDs and modification
// sequences included, so that the copy answers as the original does to the
// commands and to IMAP clients (which need not resynchronise).
//
// The rows travel in a form of their own, the same for every backend: the
// tables below, each with its fixed columns. A CopyReader reads them from
// the source, inside the source's read transaction (one snapshot), a batch
// at a time; a CopyWriter writes them into a post office being made
// (store::createCopy), which appears whole or not at all. Blob bytes go
// through a ContentSource in chunks, never whole in memory; a blob is
// copied once however many items hold it.
//
// What a backend derives rather than keeps is not copied as such: holders
// are counted anew by the destination as rows arrive; a backend that keeps
// no counter of modification sequences per place (SQLite, which derives it
// from the rows and the vanished UIDs) reads no kModseqs rows, and one that
// keeps it raises it to what the rows hold. kIdMarks carries the highest
// id each kind of row ever gave, so the copy never gives one again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/store/BlobStream.h"

namespace postrix::store {

// One value of a copied row: NULL, an integer, a text or bytes.
struct CopyValue {
  enum class Kind { kNull, kInteger, kText, kBytes };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  std::string text;  // kText and kBytes

  static CopyValue null() { return {}; }
  static CopyValue of(int64_t value) { return {Kind::kInteger, value, {}}; }
  static CopyValue ofText(std::string value) { return {Kind::kText, 0, std::move(value)}; }
  static CopyValue ofBytes(std::string value) { return {Kind::kBytes, 0, std::move(value)}; }
  bool isNull() const { return kind == Kind::kNull; }
  bool operator==(const CopyValue&) const = default;
};
using CopyRow = std::vector<CopyValue>;

// The tables, in the order a copy writes them (what a row refers to comes
// before it). The columns of each, in order; folder ids are 0 for the inbox
// and the log; flags as booleans are 0 or 1.
enum class CopyTable {
  kSettings,       // key, value: every named setting but the layout's own marks
  kEntries,        // id, name, name_key, type, tag_number, tag_text, comment, password_hash
  kLists,          // id, owner, name, name_key, posting
  kMembers,        // id, list_id, name, name_key, entry_id, sublist_id
  kAddresses,      // id, local_part, kind, entry_id, list_id
  kFolders,        // id, owner, name, name_key
  kContents,       // id, sender_id, sender, subject, sent_at, message_id, thread_references,
                   // skeleton, standard_size, part_map, view, received_at
  kBlobs,          // id, size: the blobs items hold (their bytes: CopyReader::openBlob)
  kItems,          // content_id, seq, class, type_name, name, size, data, blob_id
  kMailbox,        // id, owner, category, folder_id, content_id, unread, answered, uid,
                   // flags, keywords, digest, modseq, changed_modseq
  kOutbound,       // id, entry_id, recipient, address, content_id, queued_at, attempts,
                   // last_attempt_at, next_attempt_at, last_error
  kUidPlaces,      // owner, category, folder_id, uid_validity, last_uid
  kModseqs,        // owner, category, folder_id, modseq: the highest a place gave
  kVanished,       // owner, category, folder_id, modseq, uid
  kSubscriptions,  // owner, name
  kIdMarks,        // name, value: the highest id of a kind ever given (kIdMarkNames)
};
inline constexpr CopyTable kCopyTables[] = {
    CopyTable::kSettings,  CopyTable::kEntries,  CopyTable::kLists,         CopyTable::kMembers,
    CopyTable::kAddresses, CopyTable::kFolders,  CopyTable::kContents,      CopyTable::kBlobs,
    CopyTable::kItems,     CopyTable::kMailbox,  CopyTable::kOutbound,      CopyTable::kUidPlaces,
    CopyTable::kModseqs,   CopyTable::kVanished, CopyTable::kSubscriptions, CopyTable::kIdMarks,
};
// The name of a table, for progress and messages.
const char* copyTableName(CopyTable table);
// The kinds of its columns, one letter each: 'i' an integer, 't' a text,
// 'b' bytes (any of them may be NULL).
const char* copyColumnKinds(CopyTable table);

// The kinds of ids kIdMarks names: messages (mailbox rows), entries, lists,
// members, addresses, outbound rows, contents, folders.
inline constexpr const char* kIdMarkNames[] = {"message",   "entries",  "lists",    "members",
                                               "addresses", "outbound", "contents", "folders"};

// Reads a post office's rows; made by Store::copyReader and used inside one
// read transaction of that store.
class CopyReader {
 public:
  virtual ~CopyReader() = default;
  // Calls each with every row of table, a batch at a time (memory stays
  // flat whatever the table's size).
  virtual void rows(CopyTable table, const std::function<void(const CopyRow&)>& each) = 0;
  // The bytes of blob id (a kBlobs row) of size bytes. Throws
  // EngineError(kReadFailure) when what is stored is not of that size.
  virtual std::unique_ptr<ContentSource> openBlob(int64_t id, uint64_t size) = 0;
};

// Writes rows into a post office being made (store::createCopy), every
// table in the order of CopyTable, inside the one transaction that makes it.
class CopyWriter {
 public:
  virtual ~CopyWriter() = default;
  // Adds row (one value per copyColumnKinds(table)) to table; for kBlobs, bytes
  // holds its content, read in chunks. Throws EngineError as the store's
  // writes do, and kBadParam for a row that is not of the table's form.
  virtual void add(CopyTable table, const CopyRow& row, ContentSource* bytes = nullptr) = 0;
};

// What a copy reports as it goes: the table being copied and its rows
// copied so far.
using CopyProgress = std::function<void(CopyTable table, int64_t rows)>;

// Makes a new post office at path, filled by fill through a CopyWriter,
// all or nothing: until fill returns and what it wrote is committed, no
// post office is at path (a copy that fails or is killed leaves none that
// opens). Throws as store::create does.
void createCopy(const std::string& path, const std::function<void(CopyWriter&)>& fill);

// Checks a row's length against its table; throws kBadParam when it is
// not of its form.
void checkCopyRow(CopyTable table, const CopyRow& row);

}  // namespace postrix::store
