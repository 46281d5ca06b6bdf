// Opening post offices and making new ones; the post office's own reads.
#include "postoffice/engine/PostOffice.h"

#include <sodium.h>

#include <filesystem>
#include <system_error>

#include "message/Address.h"
#include "message/Compose.h"
#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/FolderReads.h"
#include "postoffice/engine/Password.h"
#include "postoffice/engine/StandardForm.h"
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

namespace {

// The mail domain a new post office gets: mailDomain, or the host's name,
// in lower case. Throws kBadParam when it is no valid domain.
std::string newMailDomain(std::string_view mailDomain) {
  const std::string domain =
      mailDomain.empty() ? hostMailDomain() : message::addressKey(mailDomain);
  if (message::isValidDomain(domain)) return domain;
  if (mailDomain.empty()) {
    throw EngineError(Errc::kBadParam, "the host's name '" + domain +
                                           "' is not a valid mail domain: name the domain");
  }
  throw EngineError(Errc::kBadParam,
                    "'" + std::string(mailDomain) + "' is not a valid mail domain");
}

}  // namespace

void PostOffice::checkNew(const std::string& path, std::string_view administrator,
                          std::string_view mailDomain) {
  if (administrator.empty()) {
    throw EngineError(Errc::kBadParam, "the administrator's name is empty");
  }
  if (administrator.size() > kMaxAdministratorNameBytes) {
    throw EngineError(Errc::kNameTooLong, "the administrator's name is " +
                                              std::to_string(administrator.size()) +
                                              " bytes long; at most " +
                                              std::to_string(kMaxAdministratorNameBytes) + " fit");
  }
  newMailDomain(mailDomain);
  store::checkNew(path);
}

void PostOffice::create(const std::string& path, std::string_view administrator,
                        std::string_view password, std::string_view mailDomain) {
  checkNew(path, administrator, mailDomain);
  const std::string domain = newMailDomain(mailDomain);
  DirectoryEntry entry;
  entry.name = std::string(administrator);
  entry.type = kEntryTypeLocalUser;
  entry.passwordHash = hashPassword(password);
  store::create(path, [&](store::Store& store) {
    const int64_t id = store.directory().create(entry);
    store.directory().setAdministrator(administrator);
    store.directory().setMailDomain(domain);
    store.directory().setSetting(kPostmasterSetting, std::to_string(id));
    Addresses::giveDerivedAddress(store, {id, 0}, administrator);
  });
}

BackupSummary PostOffice::backup(const std::string& source, const std::string& destination) {
  return open(source, Access::kRead)->store().backupTo(destination);
}

int64_t PostOffice::CopySummary::of(std::string_view table) const {
  for (const auto& [name, count] : rows) {
    if (name == table) return count;
  }
  return 0;
}

PostOffice::CopySummary PostOffice::copy(const std::string& source, const std::string& destination,
                                         const CopyProgress& progress) {
  auto from = open(source, Access::kRead);
  store::checkNew(destination);
  const std::string& folder = from->location().key;
  if (!folder.empty() && folder.front() == '/' && destination.find("://") == std::string::npos) {
    std::error_code error;
    const std::filesystem::path target =
        std::filesystem::weakly_canonical(std::filesystem::absolute(destination), error);
    const std::string inside = target.string();
    if (!error && (inside == folder || inside.starts_with(folder + "/"))) {
      throw EngineError(Errc::kBadParam,
                        "'" + destination + "' lies inside the post office it would copy");
    }
  }
  CopySummary summary;
  store::Store& store = from->store();
  store.read([&] {
    auto reader = store.copyReader();
    store::createCopy(destination, [&](store::CopyWriter& writer) {
      summary.rows.clear();
      for (const store::CopyTable table : store::kCopyTables) {
        int64_t count = 0;
        reader->rows(table, [&](const store::CopyRow& row) {
          if (table == store::CopyTable::kBlobs) {
            auto bytes = reader->openBlob(row[0].integer, static_cast<uint64_t>(row[1].integer));
            writer.add(table, row, bytes.get());
          } else {
            writer.add(table, row);
          }
          if (++count % kCopyProgressRows == 0 && progress) {
            progress(store::copyTableName(table), count, false);
          }
        });
        if (progress) progress(store::copyTableName(table), count, true);
        summary.rows.emplace_back(store::copyTableName(table), count);
      }
    });
  });
  return summary;
}

PostOffice::PostOffice(std::unique_ptr<store::Store> store) : store_(std::move(store)) {
  // Contents stored before standard mail (an upgraded post office) get
  // their standard form once, in one transaction, the first time the post
  // office is opened for writing; later openings find none left (one
  // indexed query).
  if (store_->location().readOnlyWhy.empty() && store_->addresses().kept()) {
    bool missing = false;
    store_->read([&] { missing = !store_->mail().contentsWithoutStandardForm(1).empty(); });
    if (missing) giveMissingStandardForms(*store_);
  }
}

PostOffice::~PostOffice() = default;

FolderReads& PostOffice::folderReads() {
  if (!folderReads_) folderReads_ = std::make_unique<FolderReads>();
  return *folderReads_;
}

message::Composer& PostOffice::composer() {
  if (!composer_) composer_ = std::make_unique<message::Composer>();
  return *composer_;
}

const Location& PostOffice::location() const { return store_->location(); }

ChangeMark PostOffice::changeMark() const { return store_->changeMark(); }
ChangeMark PostOffice::recentChangeMark(std::chrono::milliseconds maxAge) const {
  return store_->recentChangeMark(maxAge);
}

ChangeMark PostOffice::directoryMark() const { return store_->directoryMark(); }

ChangeMark PostOffice::recentDirectoryMark() const {
  return store_->recentDirectoryMark(kRecentDirectoryMark);
}

void PostOffice::readWith(void (*call)(void*), void* body) {
  store_->read([&] { call(body); });
}

std::string PostOffice::administrator() { return store_->directory().administrator(); }

void PostOffice::mapForBulkReads() { store_->mapForBulkReads(); }

bool PostOffice::holdSoleLock(std::string_view name) { return store_->holdSoleLock(name); }

bool PostOffice::soleLocksHeld() { return store_->soleLocksHeld(); }

std::vector<QueuedMessage> PostOffice::outboundQueue() { return store_->queue().list(); }

CheckReport PostOffice::check() {
  CheckReport report;
  report.findings = store_->checkConsistency();
  try {
    for (std::string& line : Addresses(*this).problems())
      report.findings.push_back(std::move(line));
  } catch (const EngineError& error) {
    // A damaged file, which the store's check has reported already.
    report.findings.push_back(std::string("the addresses cannot be read: ") + error.what());
  }
  if (store_->addresses().kept()) {
    try {
      for (std::string& line : standardFormProblems(*store_))
        report.findings.push_back(std::move(line));
    } catch (const EngineError& error) {
      report.findings.push_back(std::string("the standard forms cannot be read: ") + error.what());
    }
  }
  if (report.findings.empty()) report.findings = store_->checkContents(report.notes);
  return report;
}

}  // namespace postrix::engine
