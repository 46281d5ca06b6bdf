// Post office paths that name a post office in PostgreSQL: a libpq
// connection URI (postgresql:// or postgres://) with two parameters of
// Postrix's own: schema=NAME, the schema that holds the post office
// (default "postrix"), so that one database holds several post offices,
// and statement_timeout=MS, the longest a statement runs (default 60000).
//
//   postgresql://mail@db.example/postrix?schema=sales&sslmode=verify-full
//
// A password may stand in the URI, as libpq allows, but is never shown:
// shownUri() is the form for logs, error texts and process titles.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace postrix::postgres {

inline constexpr std::string_view kDefaultSchema = "postrix";
inline constexpr std::chrono::milliseconds kDefaultStatementTimeout{60000};

// Whether path is a PostgreSQL URI: it starts with "postgresql://" or
// "postgres://", the scheme in any letter case. Nothing else is: a folder
// named "postgres:" is a folder.
bool isPostgresUri(std::string_view path);

struct PostgresLocation {
  std::string conninfo;  // the URI without schema=, for libpq
  std::string schema;    // the post office's schema, a lower-case identifier
  std::string shown;     // the URI with any password replaced by "***"
  // The longest a statement runs on the server (statement_timeout=).
  std::chrono::milliseconds statementTimeout = kDefaultStatementTimeout;
};

// Splits a PostgreSQL URI into what libpq takes and the schema. Throws
// EngineError kPostOfficeNotFound, with the shown form in the message, for
// a URI libpq cannot parse, a schema parameter given twice or empty, a
// schema name that is not 1 to 63 of a-z, 0-9 and _ starting with a letter
// or _ (names are kept simple so that every tool and peer writes them the
// same way; "pg_" names belong to PostgreSQL), or a statement_timeout that
// is not a whole number of milliseconds from 1 to 3600000, or given twice.
PostgresLocation parseUri(const std::string& uri);

// uri with the password of its user part and any password= parameter
// replaced by "***"; the rest as it stands.
std::string shownUri(std::string_view uri);

// text with every occurrence of the password of uri (raw and as written in
// the URI) replaced by "***": for libpq's messages, which may quote it.
std::string withoutPassword(std::string text, std::string_view uri);

}  // namespace postrix::postgres
