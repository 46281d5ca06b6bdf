// The post office's consistency check, run by `postrix-po check`: SQLite's
// integrity check, then the engine's own rules (the administrator is a local
// user; nothing refers to a row that is gone; reference counts match; no
// orphan contents, blobs or chunks; every password hash is a well-formed
// Argon2id hash; one name names one thing, letter case aside, and every
// stored name key is its name's folding; every address belongs to an entry
// or a list that exists, is held once, and a holder has one primary). Reads
// a post office of an earlier schema version as well, without upgrading it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace postrix::sqlite {

class Connection;

// One line per problem found; empty when the post office is sound. Checks
// whose kind turns up many problems list the first few and say how many
// more there are.
std::vector<std::string> checkConsistency(Connection& db);

// Blob files younger than this may belong to a send still in progress.
inline constexpr int kOrphanGraceSeconds = 600;

// The blob files beside the database of the post office in directory: one
// line per blob whose file is missing or of another size. Removes first the
// files of released blobs still listed, then collects orphans (files that no
// blob names, left by sends that never committed) older than
// kOrphanGraceSeconds; each removal adds a line to notes. Orphans are no
// problem: a send killed before its commit leaves one by design. On a
// read-only connection, or while a backup copies the post office
// (BlobRemovalLock), it removes nothing and notes each orphan it left.
std::vector<std::string> checkBlobFiles(Connection& db, const std::filesystem::path& directory,
                                        std::vector<std::string>& notes);

}  // namespace postrix::sqlite
