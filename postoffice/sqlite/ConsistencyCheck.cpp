// The rules of a sound post office, each as one query that yields a line of
// text per row that breaks it.
#include "postoffice/sqlite/ConsistencyCheck.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Names.h"
#include "postoffice/engine/Password.h"
#include "postoffice/engine/Types.h"
#include "postoffice/sqlite/BlobFiles.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/DirectoryStore.h"
#include "postoffice/sqlite/ListStore.h"
#include "postoffice/sqlite/MailStore.h"
#include "postoffice/sqlite/Schema.h"
#include "postoffice/sqlite/SpaceReserve.h"

namespace postrix::sqlite {

using engine::foldName;
using engine::isWellFormedPasswordHash;
using engine::kPublicListOwner;

namespace {

// Lines listed per rule before the rest are only counted.
constexpr int kShownPerRule = 20;

constexpr const char* kIntegrityCheck = "PRAGMA integrity_check";
constexpr const char* kSelectBlobs = "SELECT id, size, file FROM blobs";

constexpr const char* kRules[] = {
    // Directory and mailing lists.
    "SELECT printf('mailing list %d (%s) belongs to entry %d, which does not exist', id, name, "
    "owner) FROM lists WHERE owner <> 0 AND owner NOT IN (SELECT id FROM entries)",
    "SELECT printf('a member row refers to mailing list %d, which does not exist', list_id) "
    "FROM members WHERE list_id NOT IN (SELECT id FROM lists)",
    "SELECT printf('a member of mailing list %d refers to entry %d, which does not exist', "
    "list_id, entry_id) FROM members WHERE entry_id IS NOT NULL "
    "AND entry_id NOT IN (SELECT id FROM entries)",
    "SELECT printf('a member of mailing list %d refers to mailing list %d, which does not exist',"
    " list_id, sublist_id) FROM members WHERE sublist_id IS NOT NULL "
    "AND sublist_id NOT IN (SELECT id FROM lists)",
    "SELECT printf('a member row of mailing list %d names no member or two', list_id) "
    "FROM members WHERE (entry_id IS NULL) = (sublist_id IS NULL)",
    "SELECT printf('member %d of mailing list %d is listed as %s but its entry is %s', m.id, "
    "m.list_id, quote(m.name), quote(e.name)) FROM members m JOIN entries e ON e.id = m.entry_id "
    "WHERE m.name <> e.name COLLATE BINARY",
    "SELECT printf('member %d of mailing list %d is listed as %s but its list is %s', m.id, "
    "m.list_id, quote(m.name), quote(s.name)) FROM members m JOIN lists s ON s.id = m.sublist_id "
    "WHERE m.name <> s.name COLLATE BINARY",
    "SELECT printf('mailing list %d has list %d of another address book as a member', "
    "m.list_id, m.sublist_id) FROM members m JOIN lists l ON l.id = m.list_id "
    "JOIN lists s ON s.id = m.sublist_id WHERE l.owner <> s.owner",

    // Mailboxes and folders.
    "SELECT printf('folder %d (%s) belongs to entry %d, which does not exist', id, name, owner) "
    "FROM folders WHERE owner NOT IN (SELECT id FROM entries)",
    "SELECT printf('message %d belongs to entry %d, which does not exist', id, owner) "
    "FROM mailbox WHERE owner NOT IN (SELECT id FROM entries)",
    "SELECT printf('message %d refers to content %d, which does not exist', id, content_id) "
    "FROM mailbox WHERE content_id NOT IN (SELECT id FROM contents)",
    "SELECT printf('message %d has category %d, which is not inbox, log or folder', id, "
    "category) FROM mailbox WHERE category NOT IN (58, 83, 256)",
    "SELECT printf('message %d is in folder %d, which does not exist in its mailbox', m.id, "
    "m.folder_id) FROM mailbox m WHERE m.category = 256 AND NOT EXISTS "
    "(SELECT 1 FROM folders f WHERE f.id = m.folder_id AND f.owner = m.owner)",
    "SELECT printf('message %d is not in a folder but names folder %d', id, folder_id) "
    "FROM mailbox WHERE category <> 256 AND folder_id IS NOT NULL",

    // Outbound queue.
    "SELECT printf('outbound message %d is for entry %d, which does not exist', id, entry_id) "
    "FROM outbound WHERE entry_id NOT IN (SELECT id FROM entries)",
    "SELECT printf('outbound message %d refers to content %d, which does not exist', id, "
    "content_id) FROM outbound WHERE content_id NOT IN (SELECT id FROM contents)",

    // Stored contents, their items and blobs: nothing is held that no
    // message holds, and every size agrees with what is stored.
    // Holders are counted in one grouped pass, not per row: mailbox and items
    // have no index by content or blob, and a correlated count per row made
    // the check grow with the square of the post office.
    "SELECT printf('content %d counts %d holders but %d messages refer to it', c.id, c.holders, "
    "r.n) FROM contents c JOIN (SELECT content_id, count(*) AS n FROM (SELECT content_id FROM "
    "mailbox UNION ALL SELECT content_id FROM outbound) GROUP BY content_id) r "
    "ON r.content_id = c.id WHERE c.holders <> r.n",
    "SELECT printf('content %d is held by no message (orphan)', id) FROM contents "
    "WHERE id NOT IN (SELECT content_id FROM mailbox UNION ALL SELECT content_id FROM outbound)",
    "SELECT printf('item %d of content %d belongs to no content', seq, content_id) FROM items "
    "WHERE content_id NOT IN (SELECT id FROM contents)",
    "SELECT printf('item %d of content %d holds its bytes both inline and in a blob, or neither',"
    " seq, content_id) FROM items WHERE (data IS NULL) = (blob_id IS NULL)",
    "SELECT printf('item %d of content %d records %d bytes but holds %d', seq, content_id, size,"
    " length(data)) FROM items WHERE data IS NOT NULL AND length(data) <> size",
    "SELECT printf('item %d of content %d refers to blob %d, which does not exist', seq, "
    "content_id, blob_id) FROM items WHERE blob_id IS NOT NULL "
    "AND blob_id NOT IN (SELECT id FROM blobs)",
    "SELECT printf('item %d of content %d records %d bytes but its blob %d holds %d', i.seq, "
    "i.content_id, i.size, b.id, b.size) FROM items i JOIN blobs b ON b.id = i.blob_id "
    "WHERE i.size <> b.size",
    "SELECT printf('blob %d counts %d holders but %d items refer to it', b.id, b.holders, r.n) "
    "FROM blobs b JOIN (SELECT blob_id, count(*) AS n FROM items WHERE blob_id IS NOT NULL "
    "GROUP BY blob_id) r ON r.blob_id = b.id WHERE b.holders <> r.n",
    "SELECT printf('blob %d is held by no item (orphan)', id) FROM blobs "
    "WHERE id NOT IN (SELECT blob_id FROM items WHERE blob_id IS NOT NULL)",
};

// Addresses (schema version 3 on), as rows: each belongs to one entry or one
// list that exists, no two share a local part letter case aside (the unique
// index keeps that, unless it is damaged), and a holder has one primary
// address. Which holders have addresses, and which local parts are valid,
// the engine checks (Addresses::problems).
constexpr const char* kAddressRules[] = {
    "SELECT printf('the address %s belongs to entry %d, which does not exist', "
    "quote(local_part), entry_id) FROM addresses WHERE entry_id IS NOT NULL "
    "AND entry_id NOT IN (SELECT id FROM entries) ORDER BY id",
    "SELECT printf('the address %s belongs to mailing list %d, which does not exist', "
    "quote(local_part), list_id) FROM addresses WHERE list_id IS NOT NULL "
    "AND list_id NOT IN (SELECT id FROM lists) ORDER BY id",
    "SELECT printf('the address %s is held %d times', quote(min(local_part)), count(*)) "
    "FROM addresses GROUP BY local_part COLLATE NOCASE HAVING count(*) > 1 ORDER BY 1",
    "SELECT printf('%s has %d primary addresses', quote(coalesce(e.name, l.name, '')), count(*)) "
    "FROM addresses a LEFT JOIN entries e ON e.id = a.entry_id "
    "LEFT JOIN lists l ON l.id = a.list_id WHERE a.kind = 0 "
    "GROUP BY a.entry_id, a.list_id HAVING count(*) > 1",
    "SELECT printf('the address %s has kind %d, which is neither primary nor alias', "
    "quote(local_part), kind) FROM addresses WHERE kind NOT IN (0, 1) ORDER BY id",
};

// The same for the first items that version 2 keeps apart (kCreateFirstItems
// in Schema.cpp).
constexpr const char* kVersion2Rules[] = {
    "SELECT printf('item 0 of content %d belongs to no content', content_id) FROM first_items "
    "WHERE content_id NOT IN (SELECT id FROM contents)",
    "SELECT printf('item 0 of content %d records %d bytes but holds %d', content_id, size, "
    "length(data)) FROM first_items WHERE length(data) <> size",
    "SELECT printf('item 0 of content %d is stored twice', f.content_id) FROM first_items f "
    "JOIN items i ON i.content_id = f.content_id AND i.seq = 0",
};

// The item count a content records (version 14), which readers trust to
// look no further: a wrong one would leave items out of the message. (Mail
// taken in holds one item, which a rule of its own checks.)
constexpr const char* kItemCountRule =
    "SELECT printf('content %d records %d items but holds %d', id, item_count, held) FROM "
    "(SELECT id, item_count, (SELECT count(*) FROM first_items f WHERE f.content_id = c.id) + "
    "(SELECT count(*) FROM items i WHERE i.content_id = c.id) AS held FROM contents c "
    "WHERE item_count IS NOT NULL AND part_map IS NULL) WHERE held <> item_count ORDER BY id";

// Names and their keys, read so that the names' rules are checked by the
// engine's own folding: on a post office of version 1, which keeps no keys,
// as well (a process that only reads does not upgrade it).
constexpr const char* kSelectEntryNames = "SELECT id, 0, name, '' FROM entries ORDER BY id";
constexpr const char* kSelectEntryNamesAndKeys =
    "SELECT id, 0, name, name_key FROM entries ORDER BY id";
constexpr const char* kSelectListNames = "SELECT id, owner, name, '' FROM lists ORDER BY id";
constexpr const char* kSelectListNamesAndKeys =
    "SELECT id, owner, name, name_key FROM lists ORDER BY id";
constexpr const char* kSelectFolderNames =
    "SELECT id, owner, name, '' FROM folders ORDER BY owner, id";
constexpr const char* kSelectFolderNamesAndKeys =
    "SELECT id, owner, name, name_key FROM folders ORDER BY owner, id";
constexpr const char* kSelectMemberNamesAndKeys =
    "SELECT id, list_id, name, name_key FROM members ORDER BY list_id, id";
constexpr const char* kSelectAdministratorEntry = "SELECT name, type FROM entries WHERE name = ?1";
constexpr const char* kSelectPasswordHashes =
    "SELECT name, password_hash FROM entries WHERE password_hash IS NOT NULL ORDER BY id";

// The lines of one rule: the first kShownPerRule of them and a count of the
// rest.
class RuleFindings {
 public:
  explicit RuleFindings(std::vector<std::string>& findings) : findings_(findings) {}
  ~RuleFindings() {
    if (found_ > kShownPerRule) {
      findings_.push_back("... and " + std::to_string(found_ - kShownPerRule) + " more like this");
    }
  }
  RuleFindings(const RuleFindings&) = delete;
  RuleFindings& operator=(const RuleFindings&) = delete;

  void add(std::string line) {
    if (++found_ <= kShownPerRule) findings_.push_back(std::move(line));
  }

 private:
  std::vector<std::string>& findings_;
  int found_ = 0;
};

// Adds the lines of one query to findings.
void collect(Connection& db, const char* sql, std::vector<std::string>& findings) {
  Statement query(db, sql);
  RuleFindings rule(findings);
  while (query.step()) rule.add(query.columnText(0));
}

std::string inQuotes(const std::string& name) { return "'" + name + "'"; }

// One row of a table whose rows are named: its id, its owner (the user of a
// private list or a folder, 0 for an entry or public list; the list of a
// member), its name and the key stored with it.
struct NamedRow {
  int64_t id = 0;
  int64_t owner = 0;
  std::string name;
  std::string storedKey;
};

std::vector<NamedRow> readNamedRows(Connection& db, const char* sql) {
  Statement select(db, sql);
  std::vector<NamedRow> rows;
  while (select.step()) {
    rows.push_back(
        {select.columnInt(0), select.columnInt(1), select.columnText(2), select.columnText(3)});
  }
  return rows;
}

// Who a private list or a folder belongs to, for the text of a finding.
std::string ownerText(const std::unordered_map<int64_t, std::string>& entryNames, int64_t owner) {
  auto found = entryNames.find(owner);
  return found != entryNames.end() ? inQuotes(found->second) : "entry " + std::to_string(owner);
}

// Every stored password hash is one that a sign-on can check: a damaged
// hash locks its user out without a word.
void checkPasswordHashes(Connection& db, std::vector<std::string>& findings) {
  Statement select(db, kSelectPasswordHashes);
  RuleFindings rule(findings);
  while (select.step()) {
    if (!isWellFormedPasswordHash(select.columnText(1))) {
      rule.add("the password hash of " + inQuotes(select.columnText(0)) +
               " is damaged (not a well-formed Argon2id hash): the user cannot sign on until "
               "a new password is set");
    }
  }
}

// One name belongs to one thing (Names.h): no two entries, no entry and a
// list, no two lists that a sender can address alike (the public ones, and
// one user's private ones with them) share a name letter case aside, and no
// mailbox holds two folders of one name. Version 1 of the schema compared
// ASCII letters alone without regard to case and kept entries apart from
// lists, so an upgraded post office may hold such pairs; lookups then find
// one of each pair, never the other.
void checkNameCollisions(const std::vector<NamedRow>& entries, const std::vector<NamedRow>& lists,
                         const std::vector<NamedRow>& folders,
                         const std::unordered_map<int64_t, std::string>& entryNames,
                         std::vector<std::string>& findings) {
  struct Holder {
    const NamedRow* row;
    bool isList;
  };
  auto describe = [&](const Holder& holder) {
    if (!holder.isList) return "the directory entry " + inQuotes(holder.row->name);
    if (holder.row->owner == kPublicListOwner) {
      return "the public mailing list " + inQuotes(holder.row->name);
    }
    return "the mailing list " + inQuotes(holder.row->name) + " of " +
           ownerText(entryNames, holder.row->owner);
  };
  // In key order; each key's holders as the entries (oldest first), then the
  // lists (oldest first), so the first of a pair is the one found first.
  std::map<std::string, std::vector<Holder>> byKey;
  for (const NamedRow& row : entries) byKey[foldName(row.name)].push_back({&row, false});
  for (const NamedRow& row : lists) byKey[foldName(row.name)].push_back({&row, true});
  {
    RuleFindings pairs(findings);
    auto report = [&](const Holder& a, const Holder& b) {
      pairs.add(describe(a) + " and " + describe(b) + " have the same name");
    };
    for (const auto& [key, holders] : byKey) {
      // Entries and public lists meet everything; a private list meets them
      // and its owner's other lists, never another user's (neither user can
      // address the other's), so many users' lists of one name cost no pairs.
      std::vector<const Holder*> shared;
      std::map<int64_t, std::vector<const Holder*>> privateByOwner;
      for (const Holder& holder : holders) {
        if (holder.isList && holder.row->owner != kPublicListOwner) {
          privateByOwner[holder.row->owner].push_back(&holder);
        } else {
          shared.push_back(&holder);
        }
      }
      for (size_t i = 0; i < shared.size(); ++i) {
        for (size_t j = i + 1; j < shared.size(); ++j) report(*shared[i], *shared[j]);
      }
      for (const auto& [owner, own] : privateByOwner) {
        for (size_t i = 0; i < own.size(); ++i) {
          for (const Holder* other : shared) report(*other, *own[i]);
          for (size_t j = i + 1; j < own.size(); ++j) report(*own[i], *own[j]);
        }
      }
    }
  }
  std::map<std::pair<int64_t, std::string>, std::vector<const NamedRow*>> foldersByKey;
  for (const NamedRow& row : folders) foldersByKey[{row.owner, foldName(row.name)}].push_back(&row);
  RuleFindings rule(findings);
  for (const auto& [ownerAndKey, rows] : foldersByKey) {
    for (size_t i = 1; i < rows.size(); ++i) {
      rule.add("the folders " + inQuotes(rows[0]->name) + " and " + inQuotes(rows[i]->name) +
               " of " + ownerText(entryNames, ownerAndKey.first) + " have the same name");
    }
  }
}

// Every stored key is its name's folding: a stale or damaged key hides its
// row from every lookup by name.
void checkStoredKeys(const char* what, const std::vector<NamedRow>& rows,
                     std::vector<std::string>& findings) {
  RuleFindings rule(findings);
  for (const NamedRow& row : rows) {
    std::string key = foldName(row.name);
    if (row.storedKey != key) {
      rule.add(std::string(what) + " " + std::to_string(row.id) + " (" + inQuotes(row.name) +
               ") has the name key " + inQuotes(row.storedKey) + ", not " + inQuotes(key));
    }
  }
}

void checkNames(Connection& db, std::vector<std::string>& findings) {
  const bool keyed = schemaVersion(db) >= 2;
  auto entries = readNamedRows(db, keyed ? kSelectEntryNamesAndKeys : kSelectEntryNames);
  auto lists = readNamedRows(db, keyed ? kSelectListNamesAndKeys : kSelectListNames);
  auto folders = readNamedRows(db, keyed ? kSelectFolderNamesAndKeys : kSelectFolderNames);
  std::unordered_map<int64_t, std::string> entryNames;
  for (const NamedRow& row : entries) entryNames.emplace(row.id, row.name);
  checkNameCollisions(entries, lists, folders, entryNames, findings);
  if (!keyed) return;
  checkStoredKeys("entry", entries, findings);
  checkStoredKeys("mailing list", lists, findings);
  checkStoredKeys("folder", folders, findings);
  checkStoredKeys("member", readNamedRows(db, kSelectMemberNamesAndKeys), findings);
}

// The rows of the addresses table, where the post office has one.
void checkAddresses(Connection& db, std::vector<std::string>& findings) {
  if (schemaVersion(db) < kFirstVersionWithAddresses) return;
  for (const char* rule : kAddressRules) collect(db, rule, findings);
}

void checkAdministrator(Connection& db, std::vector<std::string>& findings) {
  DirectoryStore directory(db);
  std::string name;
  try {
    name = directory.administrator();
  } catch (const engine::EngineError&) {
    findings.push_back("no administrator is recorded");
    return;
  }
  // The entry as the engine finds it when it tells the administrator's
  // session (DirectoryStore::administratorId).
  Statement select(db, kSelectAdministratorEntry);
  select.bindText(1, name);
  if (!select.step()) {
    findings.push_back("the administrator '" + name + "' is not in the directory");
  } else if (select.columnInt(1) != engine::kEntryTypeLocalUser) {
    findings.push_back("the administrator '" + name + "' is not a local user");
  } else if (select.columnText(0) != name) {
    findings.push_back("the administrator is recorded as '" + name + "' but the entry is '" +
                       select.columnText(0) + "'");
  }
}

}  // namespace

// The IMAP view (schema version 5 on): every mailbox row has a UID, unique
// in its place; no place could give a UID again (its next UID, taken from
// its row of highest id or its last_uid, lies above every UID it holds);
// the flags and keywords of a row agree; no place names a UIDVALIDITY
// another holds.
constexpr const char* kUidRules[] = {
    "SELECT printf('message %d has no UID', id) FROM mailbox WHERE uid <= 0",
    "SELECT printf('messages %d and %d have one UID, %d, in one place', a.id, b.id, a.uid) "
    "FROM mailbox a JOIN mailbox b ON a.owner = b.owner AND a.category = b.category "
    "AND a.folder_id IS b.folder_id AND a.uid = b.uid AND a.id < b.id",
    "SELECT printf('message %d has UID %d, which its place would give again', m.id, m.uid) "
    "FROM mailbox m WHERE m.uid > max(coalesce((SELECT uid FROM mailbox n WHERE n.owner = "
    "m.owner AND n.category = m.category AND n.folder_id IS m.folder_id ORDER BY n.id DESC LIMIT "
    "1), 0), coalesce((SELECT last_uid FROM uid_places p WHERE p.owner = m.owner AND p.category = "
    "m.category AND p.folder_id = coalesce(m.folder_id, 0)), 0))",
    "SELECT printf('message %d is marked as holding keywords and holds none, or the other way', "
    "id) FROM mailbox WHERE ((flags & 256) <> 0) <> (coalesce(keywords, '') <> '')",
    "SELECT printf('message %d is answered in one flag and not in the other', id) FROM mailbox "
    "WHERE ((flags & 2) <> 0) <> (answered <> 0)",
    "SELECT printf('UIDVALIDITY %d is held by more than one place', uid_validity) FROM uid_places "
    "WHERE uid_validity IS NOT NULL GROUP BY uid_validity HAVING count(*) > 1",
};

// Modification sequences (schema version 6 on): every row has one; a
// vanished UID is one its place gave and no message there holds, of a
// mailbox and a folder that are there.
constexpr const char* kModseqRules[] = {
    "SELECT printf('message %d has no modseq', id) FROM mailbox WHERE modseq <= 0",
    "SELECT printf('UID %d vanished from a place of entry %d yet message %d holds it', v.uid, "
    "v.owner, m.id) FROM vanished v JOIN mailbox m ON m.owner = v.owner AND m.category = "
    "v.category AND coalesce(m.folder_id, 0) = v.folder_id AND m.uid = v.uid",
    "SELECT printf('UID %d vanished from a place of entry %d that never gave it', v.uid, "
    "v.owner) FROM vanished v WHERE v.uid > max(coalesce((SELECT uid FROM mailbox n WHERE "
    "n.owner = v.owner AND n.category = v.category AND coalesce(n.folder_id, 0) = v.folder_id "
    "ORDER BY n.id DESC LIMIT 1), 0), coalesce((SELECT last_uid FROM uid_places p WHERE p.owner "
    "= v.owner AND p.category = v.category AND p.folder_id = v.folder_id), 0))",
    "SELECT printf('vanished UIDs are kept for entry %d, which does not exist', owner) FROM "
    "(SELECT DISTINCT owner FROM vanished) WHERE owner NOT IN (SELECT id FROM entries)",
    "SELECT printf('vanished UIDs are kept for folder %d, which does not exist in its mailbox', "
    "folder_id) FROM (SELECT DISTINCT owner, folder_id FROM vanished WHERE category = 256) v "
    "WHERE NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = v.folder_id AND f.owner = v.owner)",
};

std::vector<std::string> checkConsistency(Connection& db) {
  std::vector<std::string> findings;
  {
    Statement integrity(db, kIntegrityCheck);
    while (integrity.step()) {
      std::string line = integrity.columnText(0);
      if (line != "ok") findings.push_back("integrity: " + line);
    }
  }
  // The engine's rules read the tables; on a damaged file they may not be
  // readable at all, which integrity_check has reported already.
  if (!findings.empty()) return findings;
  Transaction snapshot(db, Transaction::Kind::kDeferred);
  checkAdministrator(db, findings);
  for (const char* rule : kRules) collect(db, rule, findings);
  if (schemaVersion(db) >= 2) {
    for (const char* rule : kVersion2Rules) collect(db, rule, findings);
  }
  if (schemaVersion(db) >= kFirstVersionWithUids) {
    for (const char* rule : kUidRules) collect(db, rule, findings);
  }
  if (schemaVersion(db) >= kFirstVersionWithModseqs) {
    for (const char* rule : kModseqRules) collect(db, rule, findings);
  }
  if (schemaVersion(db) >= kFirstVersionWithItemCounts) collect(db, kItemCountRule, findings);
  checkPasswordHashes(db, findings);
  checkNames(db, findings);
  checkAddresses(db, findings);
  return findings;
}

std::vector<std::string> checkBlobFiles(Connection& db, const std::filesystem::path& directory,
                                        std::vector<std::string>& notes) {
  namespace fs = std::filesystem;
  std::vector<std::string> findings;
  // A read-only post office is checked as it stands: nothing is removed.
  const bool readOnly = db.readOnly();
  if (!readOnly) freeingSpace(directory, [&] { sweepReleasedFiles(db, directory); });
  const fs::path folder = directory / BlobFiles::kFolderName;
  std::set<std::string> named;
  {
    Transaction snapshot(db, Transaction::Kind::kDeferred);
    Statement blobs(db, kSelectBlobs);
    while (blobs.step()) {
      std::string file = blobs.columnText(2);
      std::error_code error;
      auto size = fs::file_size(folder / file, error);
      if (error) {
        findings.push_back("the file " + file + " of blob " + std::to_string(blobs.columnInt(0)) +
                           " is missing");
      } else if (static_cast<int64_t>(size) != blobs.columnInt(1)) {
        findings.push_back("the file " + file + " of blob " + std::to_string(blobs.columnInt(0)) +
                           " holds " + std::to_string(size) + " bytes, not " +
                           std::to_string(blobs.columnInt(1)));
      }
      named.insert(std::move(file));
    }
    snapshot.commit();
  }
  std::error_code error;
  const auto oldest = fs::file_time_type::clock::now() - std::chrono::seconds(kOrphanGraceSeconds);
  std::optional<BlobRemovalLock> lock;
  if (!readOnly) lock.emplace(directory, BlobRemovalLock::Kind::kRemove);
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    if (named.count(name)) continue;
    std::error_code ignored;
    if (entry.last_write_time(ignored) > oldest) {
      notes.push_back("the orphan blob file " + name + " is recent and was left in place");
    } else if (readOnly) {
      notes.push_back("the orphan blob file " + name +
                      " was left in place: the post office is read-only");
    } else if (!lock->mayRemove()) {
      notes.push_back("the orphan blob file " + name +
                      " was left in place: a backup is copying the post office");
    } else if (fs::remove(entry.path(), ignored)) {
      notes.push_back("removed the orphan blob file " + name);
    }
  }
  if (!readOnly && !SpaceReserve(directory).restore()) {
    notes.push_back(std::string("the space reserve ") + SpaceReserve::kFileName +
                    " could not be made whole: the disk is short of space");
  }
  return findings;
}

}  // namespace postrix::sqlite
