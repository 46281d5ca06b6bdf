// Copying a post office: the PostgreSQL store's rows in the copy's form
// (store/Copy.h), read and written.
//
// What differs from the copy's form: booleans are BOOLEAN; the highest
// message id ever given is the counter message_id and the other ids come
// from identity columns, whose sequences the copy raises to the marks it
// is given; blob bytes are chunk rows. Rows are written with their own ids
// (OVERRIDING SYSTEM VALUE) and, for the mailbox, their own modification
// sequences: the trigger that gives an arriving row its modseq is switched
// off while they arrive, and each place's counter is then raised to what
// its rows and vanished UIDs hold, as are the places' last UIDs.
#include "postoffice/postgres/Copy.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/postgres/Connection.h"
#include "postoffice/postgres/MailStores.h"
#include "postoffice/postgres/PostgresStore.h"
#include "postoffice/postgres/Schema.h"
#include "postoffice/postgres/Uri.h"

namespace postrix::postgres {

using engine::EngineError;
using engine::Errc;
using store::CopyRow;
using store::CopyTable;
using store::CopyValue;

namespace {

// Rows fetched at a time: inline items may hold up to 64 KiB each.
constexpr int kFetchRows = 200;

// The cursor over each table's rows.
#define PRX_CURSOR "DECLARE postrix_copy NO SCROLL CURSOR FOR "
const char* cursorFor(CopyTable table) {
  switch (table) {
    case CopyTable::kSettings:
      return PRX_CURSOR
          "SELECT key, value FROM settings WHERE key <> 'schema_version' ORDER BY key";
    case CopyTable::kEntries:
      return PRX_CURSOR
          "SELECT id, name, name_key, type, tag_number, tag_text, comment, password_hash "
          "FROM entries ORDER BY id";
    case CopyTable::kLists:
      return PRX_CURSOR "SELECT id, owner, name, name_key, posting FROM lists ORDER BY id";
    case CopyTable::kMembers:
      return PRX_CURSOR
          "SELECT id, list_id, name, name_key, entry_id, sublist_id FROM members ORDER BY id";
    case CopyTable::kAddresses:
      return PRX_CURSOR "SELECT id, local_part, kind, entry_id, list_id FROM addresses ORDER BY id";
    case CopyTable::kFolders:
      return PRX_CURSOR "SELECT id, owner, name, name_key FROM folders ORDER BY id";
    case CopyTable::kContents:
      return PRX_CURSOR
          "SELECT id, sender_id, sender, subject, sent_at, message_id, thread_references, "
          "skeleton, standard_size, part_map, view, received_at FROM contents ORDER BY id";
    case CopyTable::kBlobs:
      return PRX_CURSOR "SELECT id, size FROM blobs WHERE holders > 0 ORDER BY id";
    case CopyTable::kItems:
      return PRX_CURSOR
          "SELECT content_id, seq, class, type_name, name, size, data, blob_id FROM items "
          "ORDER BY content_id, seq";
    case CopyTable::kMailbox:
      return PRX_CURSOR
          "SELECT id, owner, category, folder_id, content_id, unread::int, answered::int, uid, "
          "flags, keywords, digest, modseq, changed_modseq FROM mailbox ORDER BY id";
    case CopyTable::kOutbound:
      return PRX_CURSOR
          "SELECT id, entry_id, recipient, address, content_id, queued_at, attempts, "
          "last_attempt_at, next_attempt_at, last_error FROM outbound ORDER BY id";
    case CopyTable::kUidPlaces:
      return PRX_CURSOR "SELECT owner, category, folder_id, uid_validity, last_uid FROM uid_places";
    case CopyTable::kModseqs:
      return PRX_CURSOR "SELECT owner, category, folder_id, modseq FROM modseqs";
    case CopyTable::kVanished:
      return PRX_CURSOR "SELECT owner, category, folder_id, modseq, uid FROM vanished";
    case CopyTable::kSubscriptions:
      return PRX_CURSOR "SELECT owner, name FROM subscriptions";
    case CopyTable::kIdMarks:
      return PRX_CURSOR
          "SELECT 'message', coalesce(pg_sequence_last_value('message_ids'), 0) UNION ALL "
          "SELECT t, coalesce(pg_sequence_last_value(pg_get_serial_sequence(t, "
          "'id')::regclass), 0) "
          "FROM unnest(ARRAY['entries', 'lists', 'members', 'addresses', 'outbound', "
          "'contents', 'folders']) AS t";
  }
  return nullptr;
}
#undef PRX_CURSOR

class PostgresCopyReader final : public store::CopyReader {
 public:
  explicit PostgresCopyReader(Connection& db) : db_(db) {}

  void rows(CopyTable table, const std::function<void(const CopyRow&)>& each) override {
    const std::string_view kinds = store::copyColumnKinds(table);
    const char* sql = cursorFor(table);
    db_.execute(sql);
    CopyRow row(kinds.size());
    for (;;) {
      const Result batch = db_.query(kFetch);
      if (batch.rows() == 0) break;
      for (int at = 0; at < batch.rows(); ++at) {
        for (size_t column = 0; column < kinds.size(); ++column) {
          const int c = static_cast<int>(column);
          if (batch.isNull(at, c)) {
            row[column] = CopyValue::null();
          } else if (kinds[column] == 'i') {
            row[column] = CopyValue::of(batch.int64(at, c));
          } else if (kinds[column] == 't') {
            row[column] = CopyValue::ofText(batch.text(at, c));
          } else {
            row[column] = CopyValue::ofBytes(batch.bytes(at, c));
          }
        }
        each(row);
      }
    }
    db_.execute("CLOSE postrix_copy");
  }

  std::unique_ptr<store::ContentSource> openBlob(int64_t id, uint64_t size) override {
    return postgres::openBlob(db_, id, size);
  }

 private:
  static constexpr const char* kFetch = "FETCH 200 FROM postrix_copy";
  static_assert(kFetchRows == 200);
  Connection& db_;
};

const char* insertFor(CopyTable table) {
  switch (table) {
    case CopyTable::kSettings:
      return "INSERT INTO settings(key, value) VALUES ($1, $2) "
             "ON CONFLICT (key) DO UPDATE SET value = excluded.value";
    case CopyTable::kEntries:
      return "INSERT INTO entries(id, name, name_key, type, tag_number, tag_text, comment, "
             "password_hash) OVERRIDING SYSTEM VALUE VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
    case CopyTable::kLists:
      return "INSERT INTO lists(id, owner, name, name_key, posting) OVERRIDING SYSTEM VALUE "
             "VALUES ($1, $2, $3, $4, $5)";
    case CopyTable::kMembers:
      return "INSERT INTO members(id, list_id, name, name_key, entry_id, sublist_id) "
             "OVERRIDING SYSTEM VALUE VALUES ($1, $2, $3, $4, $5, $6)";
    case CopyTable::kAddresses:
      return "INSERT INTO addresses(id, local_part, kind, entry_id, list_id) "
             "OVERRIDING SYSTEM VALUE VALUES ($1, $2, $3, $4, $5)";
    case CopyTable::kFolders:
      return "INSERT INTO folders(id, owner, name, name_key) OVERRIDING SYSTEM VALUE "
             "VALUES ($1, $2, $3, $4)";
    case CopyTable::kContents:
      return "INSERT INTO contents(id, sender_id, sender, subject, sent_at, message_id, "
             "thread_references, skeleton, standard_size, part_map, view, received_at) "
             "OVERRIDING SYSTEM VALUE "
             "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";
    case CopyTable::kBlobs:
      return "INSERT INTO blobs(id, size, holders, named) OVERRIDING SYSTEM VALUE "
             "VALUES ($1, $2, 0, true)";
    case CopyTable::kItems:
      return "INSERT INTO items(content_id, seq, class, type_name, name, size, data, blob_id) "
             "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
    case CopyTable::kMailbox:
      // The listed columns are the content's, copied before (layout 10).
      return "INSERT INTO mailbox(id, owner, category, folder_id, content_id, unread, answered, "
             "uid, flags, keywords, digest, modseq, changed_modseq, listed_sent_at, "
             "listed_sender, listed_subject) SELECT $1, $2, $3, $4, $5, $6::int <> 0, "
             "$7::int <> 0, $8, $9, $10, $11, $12, $13, coalesce(c.sent_at, 0), "
             "coalesce(c.sender, ''), coalesce(c.subject, '') "
             "FROM (SELECT) one LEFT JOIN contents c ON c.id = $5";
    case CopyTable::kOutbound:
      return "INSERT INTO outbound(id, entry_id, recipient, address, content_id, queued_at, "
             "attempts, last_attempt_at, next_attempt_at, last_error) OVERRIDING SYSTEM VALUE "
             "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
    case CopyTable::kUidPlaces:
      return "INSERT INTO uid_places(owner, category, folder_id, uid_validity, last_uid) "
             "VALUES ($1, $2, $3, $4, $5)";
    case CopyTable::kModseqs:
      return "INSERT INTO modseqs(owner, category, folder_id, modseq) VALUES ($1, $2, $3, $4)";
    case CopyTable::kVanished:
      return "INSERT INTO vanished(owner, category, folder_id, modseq, uid) "
             "VALUES ($1, $2, $3, $4, $5)";
    case CopyTable::kSubscriptions:
      return "INSERT INTO subscriptions(owner, name) VALUES ($1, $2)";
    case CopyTable::kIdMarks:
      break;
  }
  return nullptr;
}

constexpr const char* kInsertChunk =
    "INSERT INTO blob_chunks(blob_id, seq, data) VALUES ($1, $2, $3)";
constexpr const char* kRaiseMessageId =
    "SELECT setval('message_ids', $1::bigint) "
    "WHERE $1::bigint > coalesce(pg_sequence_last_value('message_ids'), 0)";
// The sequence of table t raised to at least v (never lowered).
constexpr const char* kRaiseSequence =
    "SELECT setval(pg_get_serial_sequence($1, 'id')::regclass, $2::bigint) WHERE $2::bigint > "
    "coalesce(pg_sequence_last_value(pg_get_serial_sequence($1, 'id')::regclass), 0)";
constexpr const char* kIdentityTables[] = {"entries",  "lists",    "members", "addresses",
                                           "outbound", "contents", "folders", "blobs"};
constexpr const char* kHighestId[] = {
    "SELECT coalesce(max(id), 0) FROM entries",  "SELECT coalesce(max(id), 0) FROM lists",
    "SELECT coalesce(max(id), 0) FROM members",  "SELECT coalesce(max(id), 0) FROM addresses",
    "SELECT coalesce(max(id), 0) FROM outbound", "SELECT coalesce(max(id), 0) FROM contents",
    "SELECT coalesce(max(id), 0) FROM folders",  "SELECT coalesce(max(id), 0) FROM blobs"};
constexpr const char* kCopiedMessageIds =
    "SELECT setval('message_ids', m.id) FROM (SELECT max(id) AS id FROM mailbox) m "
    "WHERE m.id > coalesce(pg_sequence_last_value('message_ids'), 0)";
constexpr const char* kCopiedLastUids =
    "INSERT INTO uid_places(owner, category, folder_id, last_uid) "
    "SELECT owner, category, folder_id, max(uid) FROM mailbox GROUP BY owner, category, folder_id "
    "ON CONFLICT (owner, category, folder_id) "
    "DO UPDATE SET last_uid = greatest(uid_places.last_uid, excluded.last_uid)";
constexpr const char* kCopiedModseqs =
    "INSERT INTO modseqs(owner, category, folder_id, modseq) "
    "SELECT owner, category, folder_id, max(m) FROM ("
    "SELECT owner, category, folder_id, greatest(modseq, coalesce(changed_modseq, 0)) AS m "
    "FROM mailbox UNION ALL SELECT owner, category, folder_id, modseq FROM vanished) given "
    "GROUP BY owner, category, folder_id ON CONFLICT (owner, category, folder_id) "
    "DO UPDATE SET modseq = greatest(modseqs.modseq, excluded.modseq)";

// Columns held as bytea, by table.
bool isBytes(std::string_view kinds, size_t column) { return kinds[column] == 'b'; }

std::vector<Param> params(const CopyRow& row, std::string_view kinds) {
  std::vector<Param> out;
  out.reserve(row.size());
  for (size_t column = 0; column < row.size(); ++column) {
    const CopyValue& value = row[column];
    if (value.isNull()) {
      out.push_back(Param::null());
    } else if (kinds[column] == 'i') {
      if (value.kind != CopyValue::Kind::kInteger) {
        throw EngineError(Errc::kBadParam, "a copied row holds a text where a number goes");
      }
      out.emplace_back(value.integer);
    } else if (isBytes(kinds, column)) {
      out.push_back(Param::bytes(value.text));
    } else {
      out.emplace_back(value.text);
    }
  }
  return out;
}

class PostgresCopyWriter final : public store::CopyWriter {
 public:
  explicit PostgresCopyWriter(Connection& db) : db_(db) {
    db_.execute("ALTER TABLE mailbox DISABLE TRIGGER mailbox_gives_modseq");
  }

  void add(CopyTable table, const CopyRow& row, store::ContentSource* bytes) override {
    store::checkCopyRow(table, row);
    const std::string_view kinds = store::copyColumnKinds(table);
    if (table == CopyTable::kIdMarks) {
      const std::string& name = row[0].text;
      if (name == "message") {
        db_.query(kRaiseMessageId, {Param(row[1].integer)});
        return;
      }
      for (const char* known : kIdentityTables) {
        if (name == known) db_.query(kRaiseSequence, {Param(name), Param(row[1].integer)});
      }
      return;
    }
    db_.query(insertFor(table), params(row, kinds));
    if (table == CopyTable::kBlobs) copyChunks(row, bytes);
  }

  void finish() {
    db_.execute(kCopiedMessageIds);
    for (size_t i = 0; i < std::size(kIdentityTables); ++i) {
      const int64_t highest = db_.query(kHighestId[i]).int64(0, 0);
      if (highest > 0) db_.query(kRaiseSequence, {Param(kIdentityTables[i]), Param(highest)});
    }
    db_.execute(kCopiedLastUids);
    db_.execute(kCopiedModseqs);
    // The copy's form holds no item counts: counted once all items are in.
    recordItemCounts(db_);
    db_.execute("ALTER TABLE mailbox ENABLE TRIGGER mailbox_gives_modseq");
  }

 private:
  void copyChunks(const CopyRow& row, store::ContentSource* bytes) {
    if (bytes == nullptr || row[0].isNull() || row[1].isNull()) {
      throw EngineError(Errc::kBadParam, "a copied blob without its bytes");
    }
    const int64_t id = row[0].integer;
    const uint64_t size = static_cast<uint64_t>(row[1].integer);
    std::string chunk(kBlobChunkBytes, '\0');
    uint64_t offset = 0;
    for (int64_t seq = 0; offset < size; ++seq) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - offset));
      size_t got = 0;
      while (got < want) {
        const size_t n = bytes->read(offset + got, chunk.data() + got, want - got);
        if (n == 0) break;
        got += n;
      }
      if (got < want) {
        throw EngineError(Errc::kReadFailure,
                          "blob " + std::to_string(id) + " holds fewer bytes than it records");
      }
      db_.query(kInsertChunk,
                {Param(id), Param(seq), Param::bytes(std::string_view(chunk.data(), got))});
      offset += got;
    }
  }

  Connection& db_;
};

}  // namespace

std::unique_ptr<store::CopyReader> makeCopyReader(Connection& db) {
  return std::make_unique<PostgresCopyReader>(db);
}

void createCopy(const std::string& path, const std::function<void(store::CopyWriter&)>& fill) {
  checkNew(path);
  const PostgresLocation where = parseUri(path);
  PostgresStore store({path, where.shown, {}, {}});
  // The schema, its tables and every row commit together or not at all.
  store.write([&] {
    createSchema(store.connection());
    PostgresCopyWriter writer(store.connection());
    fill(writer);
    writer.finish();
  });
}

}  // namespace postrix::postgres
