// postrix-submitd: SMTP submission for mail clients (RFC 6409) into a post
// office (docs/transport.md).
//
//   postrix-submitd --po PO [--config FILE] [--listen ADDR:PORT]... [--listen-tls ADDR:PORT]...
//
// Port 587 takes STARTTLS, port 465 implicit TLS (listen_tls). Clients sign
// in with AUTH PLAIN or LOGIN and the directory's passwords, only over TLS
// except from loopback, and send as one of their own addresses. Runs in the
// foreground, logs to standard error, reloads its config and certificate
// on SIGHUP and stops cleanly on SIGTERM. Started as root it binds its
// ports and then runs as the post office's owner.
#include <string>

#include "smtp/server/Protocol.h"
#include "tools/ServerMain.h"

namespace {

constexpr const char* kUsage =
    "usage: postrix-submitd --po PO [--config FILE] [--listen ADDR:PORT]...\n"
    "                       [--listen-tls ADDR:PORT]... [--tls-cert FILE --tls-key FILE]\n"
    "                       [--workers N] [--user ACCOUNT]\n";

// Without a certificate no client off this host can sign in: said, since
// the listeners still take connections (from loopback, or with
// allow_plaintext_auth).
void warnWithoutTls(const postrix::net::ServerConfig& config) {
  if (config.hasTls()) return;
  for (const postrix::net::Endpoint& endpoint : config.listen) {
    const std::string& host = endpoint.host;
    if (!host.starts_with("127.") && host != "::1" && host != "localhost" &&
        !config.allowPlaintextAuth) {
      postrix::net::logLine("warning: no TLS certificate; clients at " + endpoint.text() +
                            " off this host cannot sign in");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return postrix::tools::serverMain<postrix::smtp::SubmissionProtocol>(
      argc, argv, "postrix-submitd", kUsage, warnWithoutTls);
}
