// Copying a post office: the SQLite store's rows in the copy's form
// (store/Copy.h), read and written.
//
// What differs from the copy's form: the inbox and the log have no folder
// (folder_id NULL); a content's first item, held inline, is in first_items;
// the highest message id ever given is the highest row's or the setting
// last_message_id; those of entries, lists, addresses and queued mail are
// in sqlite_sequence (AUTOINCREMENT); and a place's highest modification
// sequence is derived from its rows and its vanished UIDs, so none is read
// or written as such.
#include "postoffice/sqlite/Copy.h"

#include <algorithm>
#include <string_view>

#include "postoffice/engine/Error.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/ImapStore.h"
#include "postoffice/sqlite/Schema.h"

namespace postrix::sqlite {

using engine::EngineError;
using engine::Errc;
using store::CopyRow;
using store::CopyTable;
using store::CopyValue;

namespace {

// The queries of each table, in the copy's columns.
struct TableQueries {
  CopyTable table;
  std::vector<const char*> selects;
};

const std::vector<TableQueries>& readQueries() {
  static const std::vector<TableQueries> queries = {
      {CopyTable::kSettings,
       {"SELECT key, value FROM settings WHERE key <> 'last_message_id' ORDER BY key"}},
      {CopyTable::kEntries,
       {"SELECT id, name, name_key, type, tag_number, tag_text, comment, password_hash "
        "FROM entries ORDER BY id"}},
      {CopyTable::kLists, {"SELECT id, owner, name, name_key, posting FROM lists ORDER BY id"}},
      {CopyTable::kMembers,
       {"SELECT id, list_id, name, name_key, entry_id, sublist_id FROM members ORDER BY id"}},
      {CopyTable::kAddresses,
       {"SELECT id, local_part, kind, entry_id, list_id FROM addresses ORDER BY id"}},
      {CopyTable::kFolders, {"SELECT id, owner, name, name_key FROM folders ORDER BY id"}},
      {CopyTable::kContents,
       {"SELECT id, sender_id, sender, subject, sent_at, message_id, thread_references, "
        "skeleton, standard_size, part_map, view, received_at FROM contents ORDER BY id"}},
      {CopyTable::kBlobs, {"SELECT id, size FROM blobs WHERE holders > 0 ORDER BY id"}},
      {CopyTable::kItems,
       {"SELECT content_id, 0, class, type_name, name, size, data, NULL FROM first_items "
        "ORDER BY content_id",
        "SELECT content_id, seq, class, type_name, name, size, data, blob_id FROM items "
        "ORDER BY content_id, seq"}},
      {CopyTable::kMailbox,
       {"SELECT id, owner, category, coalesce(folder_id, 0), content_id, unread, answered, uid, "
        "flags, keywords, digest, modseq, changed_modseq FROM mailbox ORDER BY id"}},
      {CopyTable::kOutbound,
       {"SELECT id, entry_id, recipient, address, content_id, queued_at, attempts, "
        "last_attempt_at, next_attempt_at, last_error FROM outbound ORDER BY id"}},
      {CopyTable::kUidPlaces,
       {"SELECT owner, category, folder_id, uid_validity, last_uid FROM uid_places"}},
      {CopyTable::kModseqs, {}},
      {CopyTable::kVanished, {"SELECT owner, category, folder_id, modseq, uid FROM vanished"}},
      {CopyTable::kSubscriptions, {"SELECT owner, name FROM subscriptions"}},
      {CopyTable::kIdMarks,
       {"SELECT 'message', max(coalesce((SELECT max(id) FROM mailbox), 0), "
        "coalesce((SELECT CAST(value AS INTEGER) FROM settings WHERE key = 'last_message_id'), "
        "0))",
        "SELECT name, seq FROM sqlite_sequence "
        "WHERE name IN ('entries', 'lists', 'addresses', 'outbound') ORDER BY name",
        "SELECT 'members', coalesce(max(id), 0) FROM members",
        "SELECT 'contents', coalesce(max(id), 0) FROM contents",
        "SELECT 'folders', coalesce(max(id), 0) FROM folders"}},
  };
  return queries;
}

const char* kBlobFile = "SELECT file FROM blobs WHERE id = ?1";

class SqliteCopyReader final : public store::CopyReader {
 public:
  SqliteCopyReader(Connection& db, const std::filesystem::path& folder) : db_(db), blobs_(folder) {}

  void rows(CopyTable table, const std::function<void(const CopyRow&)>& each) override {
    const std::string_view kinds = store::copyColumnKinds(table);
    for (const TableQueries& queries : readQueries()) {
      if (queries.table != table) continue;
      for (const char* sql : queries.selects) {
        Statement select(db_, sql);
        CopyRow row(kinds.size());
        while (select.step()) {
          for (size_t column = 0; column < kinds.size(); ++column) {
            const int at = static_cast<int>(column);
            if (select.columnIsNull(at)) {
              row[column] = CopyValue::null();
            } else if (kinds[column] == 'i') {
              row[column] = CopyValue::of(select.columnInt(at));
            } else if (kinds[column] == 't') {
              row[column] = CopyValue::ofText(select.columnText(at));
            } else {
              const auto* data = static_cast<const char*>(select.columnBlob(at));
              row[column] =
                  CopyValue::ofBytes(std::string(data ? data : "", select.columnBytes(at)));
            }
          }
          each(row);
        }
      }
    }
  }

  std::unique_ptr<store::ContentSource> openBlob(int64_t id, uint64_t size) override {
    Statement select(db_, kBlobFile);
    select.bindInt(1, id);
    if (!select.step()) {
      throw EngineError(Errc::kReadFailure, "blob " + std::to_string(id) + " is gone");
    }
    return std::make_unique<FileSource>(blobs_.open(select.columnText(0), size));
  }

 private:
  Connection& db_;
  BlobFiles blobs_;
};

// The inserts of each table, ?N for the copy's column N (from 1).
const char* insertFor(CopyTable table) {
  switch (table) {
    case CopyTable::kSettings:
      return "INSERT INTO settings(key, value) VALUES (?1, ?2) "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
    case CopyTable::kEntries:
      return "INSERT INTO entries(id, name, name_key, type, tag_number, tag_text, comment, "
             "password_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
    case CopyTable::kLists:
      return "INSERT INTO lists(id, owner, name, name_key, posting) VALUES (?1, ?2, ?3, ?4, ?5)";
    case CopyTable::kMembers:
      return "INSERT INTO members(id, list_id, name, name_key, entry_id, sublist_id) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
    case CopyTable::kAddresses:
      return "INSERT INTO addresses(id, local_part, kind, entry_id, list_id) "
             "VALUES (?1, ?2, ?3, ?4, ?5)";
    case CopyTable::kFolders:
      return "INSERT INTO folders(id, owner, name, name_key) VALUES (?1, ?2, ?3, ?4)";
    case CopyTable::kContents:
      return "INSERT INTO contents(id, sender_id, sender, subject, sent_at, message_id, "
             "thread_references, skeleton, standard_size, part_map, view, received_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
    case CopyTable::kBlobs:
      return "INSERT INTO blobs(id, size, file) VALUES (?1, ?2, ?3)";
    case CopyTable::kItems:
      return "INSERT INTO items(content_id, seq, class, type_name, name, size, data, blob_id) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
    case CopyTable::kMailbox:
      return "INSERT INTO mailbox(id, owner, category, folder_id, content_id, unread, answered, "
             "uid, flags, keywords, digest, modseq, changed_modseq) VALUES (?1, ?2, ?3, "
             "CASE WHEN ?3 = 256 THEN ?4 END, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
    case CopyTable::kOutbound:
      return "INSERT INTO outbound(id, entry_id, recipient, address, content_id, queued_at, "
             "attempts, last_attempt_at, next_attempt_at, last_error) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
    case CopyTable::kUidPlaces:
      return "INSERT INTO uid_places(owner, category, folder_id, uid_validity, last_uid) "
             "VALUES (?1, ?2, ?3, ?4, ?5)";
    case CopyTable::kVanished:
      return "INSERT INTO vanished(owner, category, folder_id, modseq, uid) "
             "VALUES (?1, ?2, ?3, ?4, ?5)";
    case CopyTable::kSubscriptions:
      return "INSERT INTO subscriptions(owner, name) VALUES (?1, ?2)";
    case CopyTable::kModseqs:
    case CopyTable::kIdMarks:
      break;
  }
  return nullptr;
}

// A first item held inline goes where the store keeps such (first_items).
constexpr const char* kInsertFirstItem =
    "INSERT INTO first_items(content_id, class, type_name, name, size, data) "
    "VALUES (?1, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kKeepLastMessageId =
    "INSERT INTO settings(key, value) VALUES ('last_message_id', ?1) "
    "ON CONFLICT(key) DO UPDATE SET value = max(value, excluded.value)";
constexpr const char* kRaiseSequence =
    "UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1";
constexpr const char* kAddSequence = "INSERT INTO sqlite_sequence(name, seq) VALUES (?1, ?2)";

void bindRow(Statement& statement, const CopyRow& row, std::string_view kinds) {
  for (size_t column = 0; column < row.size(); ++column) {
    const int at = static_cast<int>(column) + 1;
    const CopyValue& value = row[column];
    if (value.isNull()) {
      statement.bindNull(at);
    } else if (kinds[column] == 'i') {
      if (value.kind != CopyValue::Kind::kInteger) {
        throw EngineError(Errc::kBadParam, "a copied row holds a text where a number goes");
      }
      statement.bindInt(at, value.integer);
    } else if (kinds[column] == 't') {
      statement.bindText(at, value.text);
    } else {
      statement.bindBlob(at, value.text.data(), value.text.size());
    }
  }
}

}  // namespace

std::unique_ptr<store::CopyReader> makeCopyReader(Connection& db,
                                                  const std::filesystem::path& folder) {
  return std::make_unique<SqliteCopyReader>(db, folder);
}

CopyWriter::CopyWriter(Connection& db, const std::filesystem::path& folder)
    : db_(db), blobs_(folder) {}

void CopyWriter::add(CopyTable table, const CopyRow& row, store::ContentSource* bytes) {
  store::checkCopyRow(table, row);
  const std::string_view kinds = store::copyColumnKinds(table);
  switch (table) {
    case CopyTable::kModseqs:
      // Derived from the rows and the vanished UIDs; checked by finish.
      modseqs_.push_back(row);
      return;
    case CopyTable::kIdMarks: {
      const std::string& name = row[0].text;
      const int64_t value = row[1].integer;
      if (name == "message") {
        Statement keep(db_, kKeepLastMessageId);
        keep.bindInt(1, value).run();
      } else if (name == "entries" || name == "lists" || name == "addresses" ||
                 name == "outbound") {
        Statement raise(db_, kRaiseSequence);
        raise.bindText(1, name).bindInt(2, value).run();
        if (db_.changes() == 0) {
          Statement add(db_, kAddSequence);
          add.bindText(1, name).bindInt(2, value).run();
        }
      }
      return;
    }
    case CopyTable::kBlobs: {
      if (bytes == nullptr || row[0].isNull() || row[1].isNull()) {
        throw EngineError(Errc::kBadParam, "a copied blob without its bytes");
      }
      const uint64_t size = static_cast<uint64_t>(row[1].integer);
      auto file = blobs_.create();
      std::string chunk(engine::kChunkBytes, '\0');
      uint64_t offset = 0;
      while (offset < size) {
        const size_t got =
            bytes->read(offset, chunk.data(),
                        static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - offset)));
        if (got == 0) break;
        file->write(chunk.data(), got);
        offset += got;
      }
      if (offset != size) {
        throw EngineError(Errc::kReadFailure, "blob " + std::to_string(row[0].integer) +
                                                  " holds fewer bytes than it records");
      }
      file->finish();
      const char* sql = insertFor(table);
      Statement insert(db_, sql);
      insert.bindInt(1, row[0].integer).bindInt(2, row[1].integer).bindText(3, file->name()).run();
      files_.push_back(std::move(file));
      return;
    }
    case CopyTable::kItems:
      if (row[1].kind == CopyValue::Kind::kInteger && row[1].integer == 0 && row[7].isNull() &&
          !row[6].isNull()) {
        Statement insert(db_, kInsertFirstItem);
        bindRow(insert, CopyRow(row.begin(), row.begin() + 7), kinds);
        insert.run();
        return;
      }
      break;
    default:
      break;
  }
  const char* sql = insertFor(table);
  Statement insert(db_, sql);
  bindRow(insert, row, kinds);
  insert.run();
}

void CopyWriter::finish() {
  // The copy's form holds no item counts: they are counted here, once all
  // items are in.
  recordItemCounts(db_);
  ImapStore imap(db_);
  for (const CopyRow& row : modseqs_) {
    if (row[0].isNull() || row[1].isNull() || row[2].isNull() || row[3].isNull()) continue;
    const int64_t category = row[1].integer;
    const engine::Place place = category == 58   ? engine::Place::kInbox
                                : category == 83 ? engine::Place::kLog
                                                 : engine::Place::kFolder;
    const uint64_t kept = imap.highestModseq({row[0].integer, place, row[2].integer});
    if (static_cast<int64_t>(kept) < row[3].integer) {
      throw EngineError(Errc::kBadParam,
                        "a place of entry " + std::to_string(row[0].integer) +
                            " gave modseqs up to " + std::to_string(row[3].integer) +
                            ", above the " + std::to_string(kept) +
                            " its rows keep: IMAP clients of the copy would see it go back");
    }
  }
}

void CopyWriter::syncFiles() {
  if (!files_.empty()) blobs_.syncFolder();
}

void CopyWriter::keepFiles() {
  for (auto& file : files_) file->keep();
  files_.clear();
}

}  // namespace postrix::sqlite
