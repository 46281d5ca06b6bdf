// A throwaway PostgreSQL cluster for one test program, started on first use
// by tests/support/pgcluster.py and stopped (by its PID) when the program
// ends. libpq finds the password through PGPASSFILE, which the cluster's
// start sets, so URIs hold none.
//
//   const std::string& uri = testing::PostgresCluster::shared().uri();
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace postrix::testing {

class PostgresCluster {
 public:
  static PostgresCluster& shared() {
    static PostgresCluster cluster;
    return cluster;
  }
  // postgresql://postrix@127.0.0.1:PORT/postrix, the role owning the
  // database "postrix".
  const std::string& uri() const { return uri_; }
  int port() const { return port_; }
  // The folder of the cluster's unix socket.
  const std::string& socketFolder() const { return socket_; }

  ~PostgresCluster() {
    if (root_.empty()) return;
    const std::string command = script() + " stop '" + root_ + "' >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
  }

 private:
  PostgresCluster() {
    const std::string out = run(script() + " start");
    root_ = field(out, "root");
    uri_ = field(out, "uri");
    socket_ = field(out, "socket");
    port_ = std::stoi(field(out, "port", false));
    ::setenv("PGPASSFILE", field(out, "passfile").c_str(), 1);
  }

  static std::string script() {
    return "/usr/bin/python3 " + std::string(POSTRIX_SOURCE_DIR) + "/tests/support/pgcluster.py";
  }

  static std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    if (pclose(pipe) != 0) throw std::runtime_error("PostgreSQL cluster not started: " + output);
    return output;
  }

  // The value of "name" in the one JSON line pgcluster.py prints (its
  // values hold no quote or backslash).
  static std::string field(const std::string& json, const std::string& name, bool quoted = true) {
    const std::string key = "\"" + name + "\": ";
    const size_t at = json.find(key);
    if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + json);
    size_t start = at + key.size();
    if (quoted) ++start;
    const size_t end = json.find_first_of(quoted ? "\"" : ",}", start);
    return json.substr(start, end - start);
  }

  std::string root_, uri_, socket_;
  int port_ = 0;
};

}  // namespace postrix::testing
