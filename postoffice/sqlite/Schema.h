// The post office database's schema: making a new one and checking that an
// opened file is a post office this engine can serve.
//
// A post office database is marked by its SQLite application id and carries
// its schema version in user_version. A newer version than kSchemaVersion is
// refused as incompatible; a file without the mark is no post office.
#pragma once

#include <cstdint>

namespace postrix::sqlite {

class Connection;

// The database file inside a post office folder.
inline constexpr const char* kDatabaseFileName = "postoffice.db";

inline constexpr int kSchemaVersion = 1;
// "PRXP": the application id of every post office database.
inline constexpr int32_t kApplicationId = 0x50525850;

// Creates every table and index on an empty database, sets the application
// id and version and switches the file to WAL journaling. Runs in its own
// transaction.
void createSchema(Connection& db);

// Throws EngineError: kIncompatibleVersion when the database was made by a
// newer engine, kDatabaseInaccessible when it is no post office database or
// cannot be read.
void checkSchema(Connection& db);

// Creates the indexes added to version 1 since it was first made
// (entries_listing) where a checked database lacks them. Writes only then,
// in a transaction of its own.
void completeSchema(Connection& db);

}  // namespace postrix::sqlite
