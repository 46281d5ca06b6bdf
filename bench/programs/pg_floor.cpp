// postrix-bench-pgfloor CONNINFO SCHEMA: the floors of the PostgreSQL rows,
// done directly through libpq on tables of a plain design in SCHEMA of the
// same database as the post office. It reads one request a line on stdin
// and answers each with one line, "ok ..." or "error TEXT", so that a
// workload times Postrix and its floor in turns from one Tcl process:
//
//   setup            the schema and its tables (messages, indexed by owner,
//                    folder and id; blob_chunks), made if missing
//   load FILE        COPY of FILE (rows in COPY's text form: owner, folder,
//                    sent_at, sender, subject, unread, body) into messages
//   scan OWNER PAGE  the owner's inbox in id order, keyset-paged PAGE rows a
//                    query, every value read; answers the count
//   rows FILE        keeps the rows of FILE (as for load) for send
//   send             one INSERT of each kept row, each its own durable commit
//   blobin FILE      the file's bytes as 1 MiB bytea chunks in one durable
//                    transaction; answers the blob's id
//   blobout ID FILE  the blob's chunks one SELECT each into FILE, then fsync
//   blobdrop ID      removes the blob's chunks
//   quit
//
// The password comes from libpq's usual places (PGPASSFILE).
#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr size_t kChunkBytes = 1024 * 1024;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

PGconn* conn = nullptr;

class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {
    const ExecStatusType status = PQresultStatus(result_);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_IN) {
      std::string why = PQresultErrorMessage(result_);
      PQclear(result_);
      while (!why.empty() && why.back() == '\n') why.pop_back();
      throw Failure(why);
    }
  }
  ~Result() { PQclear(result_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* get() const { return result_; }

 private:
  PGresult* result_;
};

void execute(const std::string& sql) { Result result(PQexec(conn, sql.c_str())); }

void prepare(const char* name, const char* sql) {
  Result result(PQprepare(conn, name, sql, 0, nullptr));
}

Result run(const char* name, const std::vector<std::string>& params,
           const std::vector<int>& formats = {}, int resultFormat = 0) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const std::string& param : params) {
    values.push_back(param.data());
    lengths.push_back(static_cast<int>(param.size()));
  }
  return Result(PQexecPrepared(conn, name, static_cast<int>(params.size()), values.data(),
                               lengths.data(), formats.empty() ? nullptr : formats.data(),
                               resultFormat));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// COPY's text form of one field back to its value.
std::string unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    switch (field[++i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += field[i];
    }
  }
  return out;
}

std::vector<std::vector<std::string>> rowsOf(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string>& row = rows.emplace_back();
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      row.push_back(unescaped(line.substr(start, tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (row.size() != 7) throw Failure("a row of " + std::to_string(row.size()) + " fields");
  }
  return rows;
}

std::vector<std::vector<std::string>> kept;
bool prepared = false;

void setup() {
  execute(
      "CREATE TABLE IF NOT EXISTS messages ("
      " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
      " owner BIGINT NOT NULL, folder BIGINT NOT NULL DEFAULT 0, sent_at BIGINT NOT NULL,"
      " sender TEXT NOT NULL, subject TEXT NOT NULL, unread BOOLEAN NOT NULL, body TEXT);"
      "CREATE INDEX IF NOT EXISTS messages_listing ON messages (owner, folder, id);"
      "CREATE TABLE IF NOT EXISTS blob_chunks ("
      " blob_id BIGINT NOT NULL, seq INTEGER NOT NULL, data BYTEA NOT NULL,"
      " PRIMARY KEY (blob_id, seq));"
      "ALTER TABLE blob_chunks ALTER COLUMN data SET STORAGE EXTERNAL;"
      "CREATE SEQUENCE IF NOT EXISTS blob_ids");
}

void prepareAll() {
  if (prepared) return;
  prepare("scan",
          "SELECT id, sent_at, sender, subject, unread FROM messages "
          "WHERE owner = $1 AND folder = 0 AND id > $2 ORDER BY id LIMIT $3");
  prepare("insert",
          "INSERT INTO messages (owner, folder, sent_at, sender, subject, unread, body) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7)");
  prepare("blob_id", "SELECT nextval('blob_ids')");
  prepare("chunk_in", "INSERT INTO blob_chunks (blob_id, seq, data) VALUES ($1, $2, $3)");
  prepare("chunk_out", "SELECT data FROM blob_chunks WHERE blob_id = $1 AND seq = $2");
  prepare("chunk_drop", "DELETE FROM blob_chunks WHERE blob_id = $1");
  prepared = true;
}

std::string load(const std::string& path) {
  const std::string text = readFile(path);
  {
    Result copy(PQexec(conn,
                       "COPY messages (owner, folder, sent_at, sender, subject, unread, body) "
                       "FROM STDIN"));
  }
  if (PQputCopyData(conn, text.data(), static_cast<int>(text.size())) != 1 ||
      PQputCopyEnd(conn, nullptr) != 1) {
    throw Failure(PQerrorMessage(conn));
  }
  Result done(PQgetResult(conn));
  return PQcmdTuples(done.get());
}

std::string scan(const std::string& owner, const std::string& page) {
  std::string after = "0";
  std::vector<std::string> values;
  size_t count = 0;
  for (;;) {
    Result rows = run("scan", {owner, after, page});
    const int n = PQntuples(rows.get());
    for (int row = 0; row < n; ++row) {
      for (int column = 0; column < 5; ++column) {
        values.emplace_back(PQgetvalue(rows.get(), row, column),
                            static_cast<size_t>(PQgetlength(rows.get(), row, column)));
      }
    }
    count += static_cast<size_t>(n);
    if (n < std::stoi(page)) break;
    after = PQgetvalue(rows.get(), n - 1, 0);
  }
  return std::to_string(count);
}

std::string send() {
  for (const auto& row : kept) run("insert", row);
  return std::to_string(kept.size());
}

std::string blobIn(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw Failure("cannot open " + path + ": " + std::strerror(errno));
  std::string id;
  try {
    execute("BEGIN");
    {
      Result next = run("blob_id", {});
      id = PQgetvalue(next.get(), 0, 0);
    }
    std::string chunk(kChunkBytes, '\0');
    for (int seq = 0;; ++seq) {
      size_t filled = 0;
      while (filled < kChunkBytes) {
        const ssize_t got = ::read(fd, chunk.data() + filled, kChunkBytes - filled);
        if (got < 0) throw Failure(std::string("read: ") + std::strerror(errno));
        if (got == 0) break;
        filled += static_cast<size_t>(got);
      }
      if (filled == 0) break;
      run("chunk_in", {id, std::to_string(seq), chunk.substr(0, filled)}, {0, 0, 1});
      if (filled < kChunkBytes) break;
    }
    execute("COMMIT");
  } catch (...) {
    ::close(fd);
    PQclear(PQexec(conn, "ROLLBACK"));
    throw;
  }
  ::close(fd);
  return id;
}

std::string blobOut(const std::string& id, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw Failure("cannot make " + path + ": " + std::strerror(errno));
  uint64_t total = 0;
  for (int seq = 0;; ++seq) {
    Result row = run("chunk_out", {id, std::to_string(seq)}, {}, 1);
    if (PQntuples(row.get()) == 0) break;
    const char* data = PQgetvalue(row.get(), 0, 0);
    size_t left = static_cast<size_t>(PQgetlength(row.get(), 0, 0));
    total += left;
    while (left > 0) {
      const ssize_t wrote = ::write(fd, data, left);
      if (wrote < 0) {
        ::close(fd);
        throw Failure(std::string("write: ") + std::strerror(errno));
      }
      data += wrote;
      left -= static_cast<size_t>(wrote);
    }
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) throw Failure(std::string("fsync: ") + std::strerror(errno));
  return std::to_string(total);
}

std::string answer(const std::vector<std::string>& words) {
  const std::string& verb = words.at(0);
  if (verb == "setup") {
    setup();
    return "";
  }
  prepareAll();
  if (verb == "load" && words.size() == 2) return load(words[1]);
  if (verb == "scan" && words.size() == 3) return scan(words[1], words[2]);
  if (verb == "rows" && words.size() == 2) {
    kept = rowsOf(readFile(words[1]));
    return std::to_string(kept.size());
  }
  if (verb == "send" && words.size() == 1) return send();
  if (verb == "blobin" && words.size() == 2) return blobIn(words[1]);
  if (verb == "blobout" && words.size() == 3) return blobOut(words[1], words[2]);
  if (verb == "blobdrop" && words.size() == 2) {
    run("chunk_drop", {words[1]});
    return "";
  }
  throw Failure("unknown request: " + verb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: postrix-bench-pgfloor CONNINFO SCHEMA\n");
    return 2;
  }
  conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "postrix-bench-pgfloor: %s", PQerrorMessage(conn));
    return 1;
  }
  try {
    char* schema = PQescapeIdentifier(conn, argv[2], std::strlen(argv[2]));
    execute(std::string("SET client_min_messages = warning; CREATE SCHEMA IF NOT EXISTS ") +
            schema + "; SET search_path = " + schema);
    PQfreemem(schema);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "postrix-bench-pgfloor: %s\n", e.what());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string word; split >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    try {
      const std::string result = answer(words);
      std::cout << "ok" << (result.empty() ? "" : " ") << result << std::endl;
    } catch (const std::exception& e) {
      std::string why = e.what();
      for (char& c : why) {
        if (c == '\n') c = ' ';
      }
      std::cout << "error " << why << std::endl;
    }
  }
  PQfinish(conn);
  return 0;
}
