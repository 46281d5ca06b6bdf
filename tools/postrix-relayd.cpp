// postrix-relayd: the outbound queue handed to the smarthost (docs/transport.md).
//
//   postrix-relayd --po PO [--config FILE] --smarthost HOST:PORT [--credentials FILE] [--once]
//
// Sends each queued message over SMTP, retries what fails for now and puts
// a delivery status notification in the sender's inbox for what fails for
// good. --once sends what is due and exits (for cron); otherwise it runs in
// the foreground until SIGTERM, waking when mail is queued or a retry falls
// due. One relay runs per post office at a time (a lock the post office keeps).
// Started as root it runs as the post office's owner.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "net/Log.h"
#include "net/Privileges.h"
#include "postoffice/engine/Engine.h"
#include "smtp/relay/Relay.h"

namespace {

constexpr const char* kUsage =
    "usage: postrix-relayd --po PO [--config FILE] --smarthost HOST:PORT\n"
    "                      [--credentials FILE] [--once]\n"
    "  --credentials FILE  the smarthost's user (first line) and password (second)\n"
    "  --once              send what is due, then exit (for cron)\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace postrix;
  net::setLogProgram("postrix-relayd");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  smtp::RelayConfig config;
  bool once = false;
  try {
    config = smtp::relayConfigFromFlags(argc, argv, &once);
  } catch (const smtp::RelayConfigError& e) {
    std::fprintf(stderr, "postrix-relayd: %s\n%s", e.what(), kUsage);
    return 2;
  }
  if (!engine::initialize()) {
    net::logLine("the post office's libraries cannot start");
    return 1;
  }
  try {
    engine::PostOffice::locate(config.postOffice);
    net::dropPrivilegesTo(config.postOffice);
    // The relay's lock, held by a connection of its own for the process's
    // life (relayd.lock in a post office folder; in PostgreSQL a lock of
    // the server's session).
    const std::unique_ptr<engine::PostOffice> lock = engine::PostOffice::open(config.postOffice);
    if (!lock->holdSoleLock("relayd")) {
      net::logLine("another postrix-relayd is running for " + config.postOffice);
      return once ? 0 : 1;
    }
    smtp::Relay relay(config);
    if (once) {
      const smtp::RunSummary summary = relay.runOnce();
      net::logLine("delivered=" + std::to_string(summary.delivered) +
                   " deferred=" + std::to_string(summary.deferred) +
                   " bounced=" + std::to_string(summary.bounced));
      return 0;
    }
    net::logLine("relaying " + config.postOffice + " through " + config.smarthostHost + ":" +
                 std::to_string(config.smarthostPort));
    return relay.runForever();
  } catch (const std::exception& e) {
    net::logLine(e.what());
    return 1;
  }
}
