// postrix-lmtpd: the LMTP server that delivers mail to a post office (docs/transport.md).
//
//   postrix-lmtpd --po PO [--config FILE] [--listen ADDR:PORT]... [--workers N]
//
// Runs in the foreground, logs to standard error, reloads its config on
// SIGHUP and stops cleanly on SIGTERM. Started as root it binds its ports
// and then runs as the post office's owner.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "net/Config.h"
#include "net/Log.h"
#include "net/Privileges.h"
#include "net/Server.h"
#include "postoffice/engine/Engine.h"
#include "smtp/server/Protocol.h"

namespace {

constexpr const char* kUsage =
    "usage: postrix-lmtpd --po PO [--config FILE] [--listen ADDR:PORT]... [--workers N]\n";

}  // namespace

int main(int argc, char** argv) {
  namespace net = postrix::net;
  namespace engine = postrix::engine;
  net::setLogProgram("postrix-lmtpd");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  net::ServerConfig config;
  try {
    config = net::configFromFlags(argc, argv);
  } catch (const net::ConfigError& e) {
    std::fprintf(stderr, "postrix-lmtpd: %s\n%s", e.what(), kUsage);
    return 2;
  }
  // LMTP asks no one to sign in: whoever reaches the port delivers to every
  // local address. Said, not refused: a host may guard the port otherwise.
  for (const net::Endpoint& endpoint : config.listen) {
    const std::string& host = endpoint.host;
    if (!host.starts_with("127.") && host != "::1" && host != "localhost") {
      net::logLine("warning: " + endpoint.text() +
                   " is no loopback address; LMTP takes mail from anyone who reaches it");
    }
  }
  if (!engine::initialize()) {
    net::logLine("the post office's libraries cannot start");
    return 1;
  }
  try {
    // Refuse at once a path that is no post office, before binding.
    engine::PostOffice::locate(config.postOffice);
    postrix::smtp::LmtpProtocol protocol(config.postOffice);
    net::Server server(config, protocol);
    server.bind();
    net::dropPrivilegesTo(config.postOffice);
    return server.run();
  } catch (const std::exception& e) {
    net::logLine(e.what());
    return 1;
  }
}
