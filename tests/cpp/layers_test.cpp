// The layers of the post office and the one-way arrows between them
// (docs/architecture.md): each folder includes only what lies below it, the
// tools reach the engine only through its API, and SQLite is reached only
// from its backend folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace postrix {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isSource(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.ends_with(".cpp") || name.ends_with(".h");
}

// The project headers file includes ("postoffice/engine/Types.h").
std::vector<std::string> projectIncludes(const fs::path& file) {
  static const std::regex include(R"re(\s*#\s*include\s*"([^"]+)".*)re");
  std::vector<std::string> found;
  std::ifstream in(file);
  std::smatch match;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, match, include)) found.push_back(match[1]);
  }
  return found;
}

bool startsWithAny(const std::string& text, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

struct Rule {
  const char* folder;  // its files, not those of its subfolders
  std::vector<std::string> allowed;
};

TEST(Layers, EachFolderIncludesOnlyWhatLiesBelowIt) {
  const fs::path root = POSTRIX_SOURCE_DIR;
  // The engine's value types and error are what the storage interface and
  // its backends speak; the rest of the engine is above them.
  const std::vector<std::string> engineWords = {"postoffice/engine/Error.h",
                                                "postoffice/engine/Types.h"};
  const Rule rules[] = {
      // Standard mail knows nothing of the engine, the seam or Tcl.
      {"message", {"message/"}},
      {"postoffice/engine", {"postoffice/engine/", "postoffice/store/", "message/"}},
      {"postoffice/store", {"postoffice/store/", engineWords[0], engineWords[1]}},
      // The backend shares the engine's pure helpers: POSIX file copies,
      // cuts of texts, name keys, the form of password hashes; and the
      // address rules of standard mail, which its upgrade and check apply.
      {"postoffice/sqlite",
       {"postoffice/sqlite/", "postoffice/store/", engineWords[0], engineWords[1],
        "postoffice/engine/Files.h", "postoffice/engine/Text.h", "postoffice/engine/Names.h",
        "postoffice/engine/Password.h", "message/Address.h"}},
      // The PostgreSQL backend, beside it, with the same helpers.
      {"postoffice/postgres",
       {"postoffice/postgres/", "postoffice/store/", engineWords[0], engineWords[1],
        "postoffice/engine/Files.h", "postoffice/engine/Text.h", "postoffice/engine/Names.h",
        "postoffice/engine/Password.h", "message/Address.h"}},
      // The seam's adapter: the seam and the engine's API.
      {"postoffice", {"postoffice/", "service/"}},
      // The SMTP and LMTP dialogues are pure: standard mail, nothing else.
      {"smtp", {"smtp/", "message/"}},
      // What every server shares stands alone: the protocols call it.
      {"net", {"net/"}},
      {"tools",
       {"tools/", "postoffice/engine/", "message/", "net/", "imap/", "smtp/server/",
        "smtp/relay/"}},
      // The IMAP protocol: pure functions over standard mail.
      {"imap", {"imap/", "message/"}},
      // The IMAP server's sessions: the protocol's pieces over the engine's
      // API, on what every server shares.
      {"imap/server", {"imap/", "net/", "postoffice/engine/", "message/"}},
      // The LMTP server's sessions: the dialogue over the engine's API, on
      // what every server shares.
      {"smtp/server", {"smtp/", "net/", "postoffice/engine/", "message/"}},
      // The relay: the client dialogue over the engine's API, on what every
      // server shares.
      {"smtp/relay", {"smtp/", "net/", "postoffice/engine/", "message/"}},
      {"core", {"core/", "service/"}},
      {"mail", {"mail/", "core/", "service/"}},
      {"admin", {"admin/", "core/", "service/"}},
  };
  int includes = 0;
  for (const Rule& rule : rules) {
    for (const auto& entry : fs::directory_iterator(root / rule.folder)) {
      if (!entry.is_regular_file() || !isSource(entry.path())) continue;
      const bool adapter = std::string(rule.folder) == "postoffice";
      for (const std::string& header : projectIncludes(entry.path())) {
        ++includes;
        bool allowed = startsWithAny(header, rule.allowed);
        // Above the engine only the table of backends names the store.
        if (adapter &&
            (header.starts_with("postoffice/store/") || header.starts_with("postoffice/sqlite/") ||
             header.starts_with("postoffice/postgres/"))) {
          allowed = entry.path().filename() == "Backends.cpp";
        }
        EXPECT_TRUE(allowed) << entry.path() << " includes " << header;
      }
    }
  }
  EXPECT_GT(includes, 200) << "the scan no longer finds the includes";
}

// The protocol's pieces do no I/O: no network library, no TLS.
TEST(Layers, TheImapProtocolDoesNoIo) {
  const fs::path root = POSTRIX_SOURCE_DIR;
  const std::regex io(R"re(#\s*include\s*[<"](asio|openssl|boost|sys/socket|unistd|fstream))re");
  int files = 0;
  for (const auto& entry : fs::directory_iterator(root / "imap")) {
    if (!entry.is_regular_file() || !isSource(entry.path())) continue;
    ++files;
    EXPECT_FALSE(std::regex_search(readFile(entry.path()), io)) << entry.path() << " does I/O";
  }
  EXPECT_GT(files, 5) << "the scan no longer finds imap/'s files";
}

TEST(Layers, OnlyTheSqliteBackendReachesSqlite) {
  const fs::path root = POSTRIX_SOURCE_DIR;
  const std::regex sqlite(R"(\bsqlite3(\.h|_\w+)?\b)");
  for (const char* folder :
       {"postoffice", "tools", "core", "mail", "admin", "service", "imap", "smtp"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || !isSource(entry.path())) continue;
      const bool backend = entry.path().parent_path() == root / "postoffice" / "sqlite";
      if (backend) continue;
      EXPECT_FALSE(std::regex_search(readFile(entry.path()), sqlite))
          << entry.path() << " names SQLite outside postoffice/sqlite";
    }
  }
}

TEST(Layers, OnlyThePostgresBackendReachesLibpq) {
  const fs::path root = POSTRIX_SOURCE_DIR;
  const std::regex libpq(R"(\blibpq-fe\.h\b|\bPQ[a-z]\w*\()");
  for (const char* folder :
       {"postoffice", "tools", "core", "mail", "admin", "service", "imap", "smtp", "net"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || !isSource(entry.path())) continue;
      if (entry.path().parent_path() == root / "postoffice" / "postgres") continue;
      EXPECT_FALSE(std::regex_search(readFile(entry.path()), libpq))
          << entry.path() << " names libpq outside postoffice/postgres";
    }
  }
}

// GMime and GLib stay inside message/: its public headers speak only its
// own types, and no other folder reaches GMime or its holders.
TEST(Layers, OnlyStandardMailReachesGMime) {
  const fs::path root = POSTRIX_SOURCE_DIR;
  const std::regex gmime(
      R"re(#\s*include\s*[<"](gmime|glib)|\b(GMime[A-Z]\w*|GObject|GDateTime|GTimeZone|g_\w+|internet_address_\w+)\b)re");
  const std::regex tcl(R"re(#\s*include\s*[<"]tcl)re");
  int headers = 0;
  for (const auto& entry : fs::directory_iterator(root / "message")) {
    if (!entry.is_regular_file() || !isSource(entry.path())) continue;
    const std::string text = readFile(entry.path());
    EXPECT_FALSE(std::regex_search(text, tcl)) << entry.path() << " includes Tcl";
    const bool internal =
        entry.path().filename() == "GMimeHolders.h" || entry.path().extension() == ".cpp";
    if (internal) continue;
    ++headers;
    EXPECT_FALSE(std::regex_search(text, gmime)) << entry.path() << " shows GMime or GLib";
  }
  EXPECT_GT(headers, 5) << "the scan no longer finds message/'s headers";
  for (const char* folder :
       {"postoffice", "tools", "core", "mail", "admin", "service", "imap", "smtp"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || !isSource(entry.path())) continue;
      const std::string text = readFile(entry.path());
      EXPECT_FALSE(std::regex_search(text, gmime) ||
                   text.find("message/GMimeHolders.h") != std::string::npos)
          << entry.path() << " reaches GMime";
    }
  }
}

// The dialogues hold no socket: no Asio, no OpenSSL, no system network
// header in smtp/, so the servers own every byte of I/O.
TEST(Layers, TheSmtpDialoguesDoNoIo) {
  const fs::path root = POSTRIX_SOURCE_DIR;
  const std::regex io(
      R"re(#\s*include\s*[<"](asio|openssl/|sys/socket|netinet/|arpa/|unistd|fstream|cstdio|iostream))re");
  int files = 0;
  for (const auto& entry : fs::directory_iterator(root / "smtp")) {
    if (!entry.is_regular_file() || !isSource(entry.path())) continue;
    ++files;
    const std::string text = readFile(entry.path());
    for (std::sregex_iterator match(text.begin(), text.end(), io), end; match != end; ++match) {
      // snprintf for the Received line's date is the one use of cstdio.
      EXPECT_TRUE((*match)[1] == "cstdio" && entry.path().filename() == "ServerMessage.cpp")
          << entry.path() << " includes " << (*match)[1];
    }
  }
  EXPECT_GT(files, 5) << "the scan no longer finds smtp/";
}

}  // namespace
}  // namespace postrix
