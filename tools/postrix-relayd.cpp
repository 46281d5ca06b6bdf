// postrix-relayd: the outbound queue handed to the smarthost (docs/transport.md).
//
//   postrix-relayd --po PO [--config FILE] --smarthost HOST:PORT [--credentials FILE] [--once]
//
// Sends each queued message over SMTP, retries what fails for now and puts
// a delivery status notification in the sender's inbox for what fails for
// good. --once sends what is due and exits (for cron); otherwise it runs in
// the foreground until SIGTERM, waking when mail is queued or a retry falls
// due. One relay runs per post office at a time (a lock the post office keeps).
// Started as root it runs as --user's account or the post office folder's owner.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "net/Log.h"
#include "net/Privileges.h"
#include "postoffice/engine/Engine.h"
#include "smtp/relay/Relay.h"

namespace {

constexpr const char* kUsage =
    "usage: postrix-relayd --po PO [--config FILE] --smarthost HOST:PORT\n"
    "                      [--credentials FILE] [--once] [--user ACCOUNT]\n"
    "  --credentials FILE  the smarthost's user (first line) and password (second)\n"
    "  --once              send what is due, then exit (for cron)\n"
    "  --user ACCOUNT      started as root, run as ACCOUNT (default: the post office\n"
    "                      folder's owner)\n";

constexpr std::chrono::milliseconds kLockLookPause{100};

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
    net::dropPrivilegesTo(config.postOffice, config.runAs);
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
    // The lock is looked at every second: in PostgreSQL it goes with a
    // lost session, and where another relay took it in the gap (or the
    // server stays away) this one stops, so two never relay at once for
    // longer than that.
    std::atomic<bool> done{false}, lost{false};
    std::thread watch([&] {
      while (!done) {
        for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(kLockLookPause);
        if (done) break;
        if (!lock->soleLocksHeld()) {
          net::logLine("lost the relay's lock of " + config.postOffice +
                       " (the post office database went away, or another postrix-relayd "
                       "took it): stopping");
          lost = true;
          relay.stop();
          break;
        }
      }
    });
    struct Join {
      std::atomic<bool>& done;
      std::thread& watch;
      ~Join() {
        done = true;
        watch.join();
      }
    } join{done, watch};
    const int status = relay.runForever();
    return lost ? 1 : status;
  } catch (const std::exception& e) {
    net::logLine(e.what());
    return 1;
  }
}
