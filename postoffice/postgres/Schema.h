// The tables of a post office in PostgreSQL, in the post office's own
// schema (Uri.h), so that one database holds several post offices.
//
// They hold what the SQLite backend's hold, keyed for PostgreSQL: names
// keep beside them their keys (engine/Names.h, computed by the engine, not
// by PostgreSQL, so both backends agree), unique where the engine keeps
// them unique; text that is compared or ordered is compared as bytes
// (COLLATE "C") whatever the database's own collation, and ordered with
// ASCII letters as lower case (lower() of a "C" text folds ASCII alone), as
// the storage interface promises.
#pragma once

#include <cstddef>
#include <cstdint>

namespace postrix::postgres {

class Connection;

// The layout version these tables are at.
// Version 1 kept no modification sequences and no delivery state of
// queued mail; it is not upgraded. Version 2 kept no commit keys (the table
// commits), which its upgrade adds (layout 3); 4 counts the changes of the
// directory (directory_version); 7 keeps the UIDs that left a place within
// a span of modseqs, and the floor below which they are no longer all kept
// (vanished_floors, store/ImapStore.h); 8 records how many items each
// content holds (contents.item_count); 9 gives message ids from the
// sequence message_ids rather than a counter row that every send raised;
// 10 keeps in each mailbox row the date, sender and subject a listing
// shows.
inline constexpr int64_t kSchemaVersion = 10;
// The earliest layout this engine opens (upgrading it when it may write).
inline constexpr int64_t kFirstUpgradedVersion = 2;
// How long a commit key is kept.
inline constexpr int kCommitKeyHours = 1;

// The bytes of one chunk row of a blob (the last one of a blob holds the
// rest).
inline constexpr size_t kBlobChunkBytes = 256 * 1024;
// The setting that holds the last UIDVALIDITY given.
inline constexpr const char* kUidValidityCounter = "last_uid_validity";

// Makes the post office's schema and its tables on db, inside the caller's
// transaction. Throws EngineError(kNameAlreadyPresent) when the schema is
// there already.
void createSchema(Connection& db);

// Brings the post office in db's schema from an earlier layout (at least
// kFirstUpgradedVersion) to kSchemaVersion, each layout's step in turn,
// inside the caller's write transaction. Throws
// EngineError(kIncompatibleVersion) for a layout it does not upgrade.
void upgradeSchema(Connection& db);

// Gives every content that has no item count recorded the count of its
// items, as the upgrade to layout 8 does; in the caller's transaction.
void recordItemCounts(Connection& db);

// The layout version of the post office in db's schema; 0 when the schema
// holds none.
int64_t schemaVersion(Connection& db);

// The directory's change count: raised by every statement that writes the
// entries, the settings, the lists, their members or the addresses, by
// any connection, in the writing transaction.
inline constexpr const char* kDirectoryVersion = "SELECT value FROM directory_version";

}  // namespace postrix::postgres
