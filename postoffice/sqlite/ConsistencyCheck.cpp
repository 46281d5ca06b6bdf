// The rules of a sound post office, each as one query that yields a line of
// text per row that breaks it.
#include "postoffice/sqlite/ConsistencyCheck.h"

#include <chrono>
#include <optional>
#include <set>
#include <system_error>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Types.h"
#include "postoffice/sqlite/BlobFiles.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/DirectoryStore.h"
#include "postoffice/sqlite/MailStore.h"
#include "postoffice/sqlite/SpaceReserve.h"

namespace postrix::sqlite {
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

// Adds the lines of one query to findings, the first kShownPerRule of them
// and a count of the rest.
void collect(Connection& db, const char* sql, std::vector<std::string>& findings) {
  Statement query(db, sql);
  int found = 0;
  while (query.step()) {
    if (++found <= kShownPerRule) findings.push_back(query.columnText(0));
  }
  if (found > kShownPerRule) {
    findings.push_back("... and " + std::to_string(found - kShownPerRule) + " more like this");
  }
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
  auto entry = directory.findByName(name);
  if (!entry) {
    findings.push_back("the administrator '" + name + "' is not in the directory");
  } else if (entry->type != engine::kEntryTypeLocalUser) {
    findings.push_back("the administrator '" + name + "' is not a local user");
  } else if (entry->name != name) {
    findings.push_back("the administrator is recorded as '" + name + "' but the entry is '" +
                       entry->name + "'");
  }
}

}  // namespace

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
