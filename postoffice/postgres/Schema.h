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
// queued mail; it is not upgraded. Version 4 counts the changes of the
// directory (directory_version); a post office of version 2 is upgraded
// to it when it is opened.
inline constexpr int64_t kSchemaVersion = 4;
// The oldest layout that is upgraded rather than refused.
inline constexpr int64_t kOldestUpgradedVersion = 2;

// The bytes of one chunk row of a blob (the last one of a blob holds the
// rest).
inline constexpr size_t kBlobChunkBytes = 256 * 1024;
// The setting that holds the last UIDVALIDITY given.
inline constexpr const char* kUidValidityCounter = "last_uid_validity";

// Makes the post office's schema and its tables on db, inside the caller's
// transaction. Throws EngineError(kNameAlreadyPresent) when the schema is
// there already.
void createSchema(Connection& db);

// The layout version of the post office in db's schema; 0 when the schema
// holds none.
int64_t schemaVersion(Connection& db);

// Brings the post office in db's schema from its layout (at least
// kOldestUpgradedVersion) to kSchemaVersion, in one transaction of its own
// (call it outside one); another connection upgrading it at the same time
// is waited for, and what it did is not done again.
void upgradeSchema(Connection& db);

// The directory's change count: raised by every statement that writes the
// entries, the settings, the lists, their members or the addresses, by
// any connection, in the writing transaction.
inline constexpr const char* kDirectoryVersion = "SELECT value FROM directory_version";

}  // namespace postrix::postgres
