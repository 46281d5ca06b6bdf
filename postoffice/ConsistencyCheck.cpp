// The rules of a sound post office, each as one query that yields a line of
// text per row that breaks it.
#include "postoffice/ConsistencyCheck.h"

#include "postoffice/Database.h"
#include "postoffice/DirectoryStore.h"
#include "postoffice/EngineError.h"

namespace postrix {
namespace {

// Lines listed per rule before the rest are only counted.
constexpr int kShownPerRule = 20;

// Examines a post office database and gathers its findings as lines of text; an empty result means
// nothing was found. checkConsistency first runs SQLite's own integrity check and stops there if
// it reports damage. Otherwise it opens one transaction, in which checkAdministrator tests the
// recorded administrator against the directory and collect runs the queries of kRules in turn.
// They append to the same findings vector, so its order is the order of the checks. A broken rule
// becomes a line, not an exception.
constexpr const char* kIntegrityCheck = "PRAGMA integrity_check";

// Each query must give its finished text in column 0, the only column collect reads. The member
// rule compares two IS NULL tests, which are equal when both ids are missing or both are set.
// COLLATE BINARY makes names that differ only in case count as different. The holder rules skip n
// = 0, because the orphan rule after each reports that case: a content with holders 3, one mailbox
// row and one outbound row gives "counts 3 holders but 2 messages refer to it", while one with no
// rows is listed once, as an orphan.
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

    // Stored contents and their reference counts.
    "SELECT printf('content %d counts %d holders but %d messages refer to it', id, holders, n) "
    "FROM (SELECT c.id, c.holders, "
    "(SELECT count(*) FROM mailbox m WHERE m.content_id = c.id) + "
    "(SELECT count(*) FROM outbound o WHERE o.content_id = c.id) AS n FROM contents c) "
    "WHERE holders <> n AND n > 0",
    "SELECT printf('content %d is held by no message (orphan)', c.id) FROM contents c "
    "WHERE NOT EXISTS (SELECT 1 FROM mailbox m WHERE m.content_id = c.id) "
    "AND NOT EXISTS (SELECT 1 FROM outbound o WHERE o.content_id = c.id)",
    "SELECT printf('item %d of content %d belongs to no content', seq, content_id) FROM items "
    "WHERE content_id NOT IN (SELECT id FROM contents)",
    "SELECT printf('item %d of content %d refers to blob %d, which does not exist', seq, "
    "content_id, blob_id) FROM items WHERE blob_id IS NOT NULL "
    "AND blob_id NOT IN (SELECT id FROM blobs)",
    "SELECT printf('blob %d counts %d holders but %d items refer to it', id, holders, n) "
    "FROM (SELECT b.id, b.holders, (SELECT count(*) FROM items i WHERE i.blob_id = b.id) AS n "
    "FROM blobs b) WHERE holders <> n AND n > 0",
    "SELECT printf('blob %d is held by no item (orphan)', b.id) FROM blobs b "
    "WHERE NOT EXISTS (SELECT 1 FROM items i WHERE i.blob_id = b.id)",
    "SELECT printf('blob %d records %d bytes but its chunks hold %d', b.id, b.size, "
    "(SELECT coalesce(sum(length(data)), 0) FROM chunks c WHERE c.blob_id = b.id)) FROM blobs b "
    "WHERE b.size <> (SELECT coalesce(sum(length(data)), 0) FROM chunks c WHERE c.blob_id = b.id)",
    "SELECT printf('%d chunks belong to blob %d, which does not exist (orphans)', count(*), "
    "blob_id) FROM chunks WHERE blob_id NOT IN (SELECT id FROM blobs) GROUP BY blob_id",
};

// Adds the lines of one query to findings, the first kShownPerRule of them
// and a count of the rest.
void collect(Connection& db, const char* sql, std::vector<std::string>& findings) {
  Statement query(db, sql);
  int found = 0;
  // Steps through every row even after the limit, since the closing line needs the full count.
  while (query.step()) {
    if (++found <= kShownPerRule) findings.push_back(query.columnText(0));
  }
  // With 25 rows, 20 are listed and the last line reads "... and 5 more like this"; with exactly
  // 20 no such line is added.
  if (found > kShownPerRule) {
    findings.push_back("... and " + std::to_string(found - kShownPerRule) + " more like this");
  }
}

// Adds at most one line, since each test makes sense only when the one before it has passed: a
// name is recorded, it is found, it is a local user, and it is spelled alike.
void checkAdministrator(Connection& db, std::vector<std::string>& findings) {
  DirectoryStore directory(db);
  std::string name;
  // An EngineError from the lookup becomes a finding, so the rules in kRules still run afterwards.
  try {
    name = directory.administrator();
  } catch (const EngineError&) {
    findings.push_back("no administrator is recorded");
    return;
  }
  auto entry = directory.findByName(name);
  if (!entry) {
    findings.push_back("the administrator '" + name + "' is not in the directory");
  } else if (entry->type != kEntryTypeLocalUser) {
    findings.push_back("the administrator '" + name + "' is not a local user");
  } else if (entry->name != name) {
    findings.push_back("the administrator is recorded as '" + name + "' but the entry is '" +
                       entry->name + "'");
  }
}

}  // namespace

// Only the findings are returned; errors thrown by a query, other than the one checkAdministrator
// catches, reach the caller.
std::vector<std::string> checkConsistency(Connection& db) {
  std::vector<std::string> findings;
  {
    // The statement lives in its own block, so it is finished before the transaction below begins.
    Statement integrity(db, kIntegrityCheck);
    while (integrity.step()) {
      std::string line = integrity.columnText(0);
      // A sound file yields the single row "ok", which is no finding; other rows describe damage
      // and are passed on with a prefix.
      if (line != "ok") findings.push_back("integrity: " + line);
    }
  }
  // The engine's rules read the tables; on a damaged file they may not be
  // readable at all, which integrity_check has reported already.
  if (!findings.empty()) return findings;
  // One transaction around the administrator test and the rules gives them the same state of the
  // database. Without it, a commit between two queries could make rows that belong together look
  // inconsistent, such as a holder count and the messages it counts. Deferred means that no write
  // lock is taken at the start.
  Transaction snapshot(db, Transaction::Kind::kDeferred);
  checkAdministrator(db, findings);
  // The limit of shown lines applies to each rule separately, so one rule with many broken rows
  // does not crowd out the others.
  for (const char* rule : kRules) collect(db, rule, findings);
  return findings;
}

}  // namespace postrix
