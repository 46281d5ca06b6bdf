// postrix-lmtpd: the LMTP server that delivers mail to a post office (docs/transport.md).
//
//   postrix-lmtpd --po PO [--config FILE] [--listen ADDR:PORT]... [--socket PATH]...
//                 [--workers N]
//
// Runs in the foreground, logs to standard error, reloads its config on
// SIGHUP and stops cleanly on SIGTERM. Started as root it binds its ports
// and then runs as the post office's owner.
#include <string>

#include "smtp/server/Protocol.h"
#include "tools/ServerMain.h"

namespace {

constexpr const char* kUsage =
    "usage: postrix-lmtpd --po PO [--config FILE] [--listen ADDR:PORT]... [--socket PATH]...\n"
    "                     [--workers N] [--user ACCOUNT]\n";

// LMTP asks no one to sign in: whoever reaches the port delivers to every
// local address. Said, not refused: a host may guard the port otherwise.
void warnOfOpenListeners(const postrix::net::ServerConfig& config) {
  for (const postrix::net::Endpoint& endpoint : config.listen) {
    const std::string& host = endpoint.host;
    if (!host.starts_with("127.") && host != "::1" && host != "localhost") {
      postrix::net::logLine("warning: " + endpoint.text() +
                            " is no loopback address; LMTP takes mail from anyone who reaches it");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return postrix::tools::serverMain<postrix::smtp::LmtpProtocol>(argc, argv, "postrix-lmtpd",
                                                                 kUsage, warnOfOpenListeners);
}
