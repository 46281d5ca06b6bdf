// postrix-imapd: the IMAP server of a post office (docs/imap.md).
//
//   postrix-imapd --po PO [--config FILE] [--listen ADDR:PORT]...
//                 [--listen-tls ADDR:PORT]... [--socket PATH]... [--tls-cert F --tls-key F]
//                 [--workers N]
//
// Runs in the foreground, logs to standard error, reloads its config and
// certificate on SIGHUP and stops cleanly on SIGTERM. Started as root it
// binds its ports and then runs as the post office's owner.
#include "imap/server/Protocol.h"
#include "tools/ServerMain.h"

namespace {

constexpr const char* kUsage =
    "usage: postrix-imapd --po PO [--config FILE] [--listen ADDR:PORT]...\n"
    "                     [--listen-tls ADDR:PORT]... [--socket PATH]...\n"
    "                     [--tls-cert FILE --tls-key FILE]\n"
    "                     [--workers N] [--user ACCOUNT]\n";

}  // namespace

int main(int argc, char** argv) {
  return postrix::tools::serverMain<postrix::imap::ImapProtocol>(argc, argv, "postrix-imapd",
                                                                 kUsage);
}
