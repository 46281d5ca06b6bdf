// Opening post offices and making new ones; the post office's own reads.
#include "postoffice/engine/PostOffice.h"

#include <sodium.h>

#include "postoffice/engine/Password.h"
#include "postoffice/store/Store.h"

namespace postrix::engine {

bool initialize() noexcept { return sodium_init() >= 0; }

Location PostOffice::locate(const std::string& path, Access access) {
  Location location = store::locate(path);
  if (access == Access::kWrite && !location.readOnlyWhy.empty()) {
    throw EngineError(Errc::kDatabaseInaccessible,
                      "the post office in '" + path + "' is read-only: " + location.readOnlyWhy,
                      Reason::kReadOnly);
  }
  return location;
}

std::unique_ptr<PostOffice> PostOffice::open(const std::string& path, Access access) {
  return open(locate(path, access));
}

std::unique_ptr<PostOffice> PostOffice::open(const Location& location) {
  return std::make_unique<PostOffice>(store::open(location));
}

void PostOffice::checkNew(const std::string& path, std::string_view administrator) {
  if (administrator.empty()) {
    throw EngineError(Errc::kBadParam, "the administrator's name is empty");
  }
  if (administrator.size() > kMaxAdministratorNameBytes) {
    throw EngineError(Errc::kNameTooLong, "the administrator's name is " +
                                              std::to_string(administrator.size()) +
                                              " bytes long; at most " +
                                              std::to_string(kMaxAdministratorNameBytes) + " fit");
  }
  store::checkNew(path);
}

void PostOffice::create(const std::string& path, std::string_view administrator,
                        std::string_view password) {
  checkNew(path, administrator);
  DirectoryEntry entry;
  entry.name = std::string(administrator);
  entry.type = kEntryTypeLocalUser;
  entry.passwordHash = hashPassword(password);
  store::create(path, [&](store::Store& store) {
    store.directory().create(entry);
    store.directory().setAdministrator(administrator);
  });
}

BackupSummary PostOffice::backup(const std::string& source, const std::string& destination) {
  return open(source, Access::kRead)->store().backupTo(destination);
}

PostOffice::PostOffice(std::unique_ptr<store::Store> store) : store_(std::move(store)) {}

PostOffice::~PostOffice() = default;

const Location& PostOffice::location() const { return store_->location(); }

ChangeMark PostOffice::changeMark() const { return store_->changeMark(); }

ChangeMark PostOffice::directoryMark() const { return store_->directoryMark(); }

void PostOffice::readWith(void (*call)(void*), void* body) {
  store_->read([&] { call(body); });
}

std::string PostOffice::administrator() { return store_->directory().administrator(); }

std::vector<QueuedMessage> PostOffice::outboundQueue() { return store_->queue().list(); }

CheckReport PostOffice::check() {
  CheckReport report;
  report.findings = store_->checkConsistency();
  if (report.findings.empty()) report.findings = store_->checkContents(report.notes);
  return report;
}

}  // namespace postrix::engine
