// The post office's consistency check, run by `postrix-po check`: SQLite's
// integrity check, then the engine's own rules (the administrator is a local
// user; nothing refers to a row that is gone; reference counts match; no
// orphan contents, blobs or chunks).
#pragma once

#include <string>
#include <vector>

namespace postrix {

class Connection;

// One line per problem found; empty when the post office is sound. Checks
// whose kind turns up many problems list the first few and say how many
// more there are.
std::vector<std::string> checkConsistency(Connection& db);

}  // namespace postrix
