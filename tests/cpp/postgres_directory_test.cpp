// The directory's rows on PostgreSQL (postoffice/postgres/DirectoryStores.h)
// against those on SQLite: the same operations on both, with names in mixed
// letter case, non-ASCII letters, digits and punctuation, and every answer
// compared, so the two backends order, find and refuse names alike.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/postgres/Connection.h"
#include "postoffice/postgres/DirectoryStores.h"
#include "postoffice/postgres/Schema.h"
#include "postoffice/store/Store.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/TempPostOffice.h"

namespace postrix {
namespace {

using engine::AddressHolder;
using engine::AddressKind;
using engine::DirectoryEntry;
using engine::EngineError;
using engine::Errc;
using namespace std::chrono_literals;

// What an operation answered, as text, or the condition it failed with.
template <typename Call>
std::string outcome(Call&& call) {
  try {
    return call();
  } catch (const EngineError& error) {
    return std::string("error: ") + engine::errcName(error.code());
  }
}

std::string show(const std::optional<DirectoryEntry>& entry) {
  if (!entry) return "none";
  return std::to_string(entry->id) + ":" + entry->name + ":" + std::to_string(entry->type) + ":" +
         entry->tagText + ":" + entry->comment + ":" + (entry->passwordHash ? "hash" : "-");
}

std::string show(const std::vector<DirectoryEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.name + "/" + std::to_string(e.id) + " ";
  return out;
}

std::string show(const std::optional<engine::NameHolder>& holder) {
  if (!holder) return "free";
  return std::to_string(static_cast<int>(holder->kind)) + ":" + holder->name + ":" +
         std::to_string(holder->owner);
}

std::string show(const std::vector<engine::MailingList>& lists) {
  std::string out;
  for (const auto& l : lists) out += l.name + "/" + std::to_string(l.owner) + " ";
  return out;
}

std::string show(const std::vector<engine::ListMember>& members) {
  std::string out;
  for (const auto& m : members) {
    out += m.name + "/" + std::to_string(m.entryId) + "/" + std::to_string(m.sublistId) + " ";
  }
  return out;
}

std::string show(const std::vector<engine::LocalAddress>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    out += a.localPart + "/" + (a.kind == AddressKind::kPrimary ? "p" : "a") + "/" + a.holderName +
           " ";
  }
  return out;
}

// The three stores of one backend, and how to run a step in a transaction.
struct Backend {
  store::DirectoryStore* directory;
  store::ListStore* lists;
  store::AddressStore* addresses;
  std::function<std::string(const std::function<std::string()>&)> inTransaction;
};

class PostgresDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite: a fresh post office; its administrator is entry 1 on both.
    sqlite_ = store::open(store::locate(po_.path().string()));
    // PostgreSQL: a fresh schema, with the same administrator entry.
    const std::string schema =
        "dir_" + std::to_string(++counter_) + "_" + std::to_string(std::random_device()() % 100000);
    pg_ = std::make_unique<postgres::Connection>(
        postgres::parseUri(testing::PostgresCluster::shared().uri() + "?schema=" + schema), 2000ms);
    pg_->execute("BEGIN");
    postgres::createSchema(*pg_);
    pg_->execute("COMMIT");
    pgDirectory_ = std::make_unique<postgres::DirectoryStore>(*pg_);
    pgLists_ = std::make_unique<postgres::ListStore>(*pg_);
    pgAddresses_ = std::make_unique<postgres::AddressStore>(*pg_);
    const auto admin = sqlite_->read([&] { return sqlite_->directory().findByName("admin"); });
    ASSERT_TRUE(admin);
    pg_->execute("BEGIN");
    ASSERT_EQ(pgDirectory_->create(*admin), admin->id);
    pgDirectory_->setAdministrator("admin");
    pg_->execute("COMMIT");
    const auto adminAddresses = sqlite_->read([&] {
      return sqlite_->addresses().ofHolder({admin->id, 0});
    });
    pg_->execute("BEGIN");
    for (const auto& address : adminAddresses) {
      pgAddresses_->add(address.holder, address.localPart, address.kind);
    }
    pg_->execute("COMMIT");
  }

  std::vector<Backend> backends() {
    return {
        {&sqlite_->directory(), &sqlite_->lists(), &sqlite_->addresses(),
         [this](const std::function<std::string()>& step) {
           return outcome([&] { return sqlite_->write([&] { return step(); }); });
         }},
        {pgDirectory_.get(), pgLists_.get(), pgAddresses_.get(),
         [this](const std::function<std::string()>& step) {
           return outcome([&] {
             pg_->execute("BEGIN ISOLATION LEVEL SERIALIZABLE");
             try {
               std::string answer = step();
               pg_->execute("COMMIT");
               return answer;
             } catch (...) {
               pg_->execute("ROLLBACK");
               throw;
             }
           });
         }},
    };
  }

  // Runs step on both backends and expects the same answer.
  void same(const std::string& what, const std::function<std::string(Backend&)>& step) {
    std::vector<std::string> answers;
    for (Backend& backend : backends()) {
      answers.push_back(backend.inTransaction([&] { return step(backend); }));
    }
    EXPECT_EQ(answers[0], answers[1]) << what;
  }

  static inline int counter_ = 0;
  testing::TempPostOffice po_;
  std::unique_ptr<store::Store> sqlite_;
  std::unique_ptr<postgres::Connection> pg_;
  std::unique_ptr<postgres::DirectoryStore> pgDirectory_;
  std::unique_ptr<postgres::ListStore> pgLists_;
  std::unique_ptr<postgres::AddressStore> pgAddresses_;
};

const std::vector<std::string> kNames = {
    "alice", "Bob",    "bob2",    "_under",   "Zed",    "zed-x", "Ärger", "ärmel",
    "Émile", "émile2", "ÉMILE3",  "0zero",    "~tilde", "a.b",   "A_B",   "aa",
    "AAA",   "straße", "STRASSE", "İstanbul", "ǅemal",  "東京",  "ß",     "ss",
};

TEST_F(PostgresDirectory, EntriesAreFoundOrderedAndRefusedAlike) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    same("create " + kNames[i], [&](Backend& b) {
      DirectoryEntry entry;
      entry.name = kNames[i];
      entry.type = i % 3 == 0 ? 45 : 273;
      entry.tagText = i % 3 == 0 ? "" : "x" + std::to_string(i) + "@example.org";
      entry.comment = "c" + std::to_string(i);
      if (i % 2 == 0) entry.passwordHash = "$argon2id$v=19$fake" + std::to_string(i);
      return std::to_string(b.directory->create(entry));
    });
  }
  for (const std::string& name : kNames) {
    for (const std::string& asked : {name, std::string("X") + name}) {
      same("find " + asked, [&](Backend& b) { return show(b.directory->findByName(asked)); });
      same("holder " + asked,
           [&](Backend& b) { return show(b.directory->findNameHolder(asked, 0)); });
    }
  }
  for (const char* taken : {"ALICE", "bOb", "ärger", "ÉMILE", "STRAßE", "東京"}) {
    same(std::string("taken ") + taken, [&](Backend& b) {
      DirectoryEntry entry;
      entry.name = taken;
      return std::to_string(b.directory->create(entry));
    });
  }
  for (int limit : {1, 3, 100}) {
    same("pages of " + std::to_string(limit), [&](Backend& b) {
      std::string all;
      std::optional<std::string> after;
      for (;;) {
        const auto page = b.directory->page(after ? &*after : nullptr, limit);
        if (page.empty()) break;
        all += show(page) + "| ";
        after = page.back().name;
      }
      return all;
    });
  }
  same("by id", [&](Backend& b) {
    return show(b.directory->findById(3)) + show(b.directory->findById(999)) +
           std::to_string(b.directory->exists(2)) + std::to_string(b.directory->exists(999));
  });
  same("settings", [&](Backend& b) {
    b.directory->setSetting("limit", "1");
    b.directory->setSetting("limit", "2");
    b.directory->setMailDomain("example.org");
    return *b.directory->setting("limit") + b.directory->setting("none").value_or("-") +
           *b.directory->mailDomain() + b.directory->administrator() +
           std::to_string(b.directory->administratorId()) +
           std::to_string(b.directory->postOfficeId().size() > 0);
  });
  same("remove", [&](Backend& b) {
    b.directory->setPasswordHash(2, "$argon2id$new");
    b.directory->remove(3);
    return show(b.directory->findById(2)) + show(b.directory->findById(3));
  });
}

TEST_F(PostgresDirectory, ListsMembersAndAddressesAlike) {
  for (size_t i = 0; i < 6; ++i) {
    same("user " + kNames[i], [&](Backend& b) {
      DirectoryEntry entry;
      entry.name = kNames[i];
      return std::to_string(b.directory->create(entry));
    });
  }
  // Public lists, private lists of entry 2, and the names they meet.
  const std::vector<std::pair<int64_t, std::string>> lists = {
      {0, "Staff"},   {0, "all-hands"}, {2, "friends"}, {2, "Staff"},   {3, "friends"},
      {0, "FRIENDS"}, {2, "Émigrés"},   {0, "alice"},   {3, "émigrés"}, {0, "Zoo"},
  };
  for (const auto& [owner, name] : lists) {
    same("list " + name + " of " + std::to_string(owner),
         [&](Backend& b) { return std::to_string(b.lists->create(owner, name)); });
  }
  for (int64_t owner : {0, 2, 3}) {
    same("lists of " + std::to_string(owner), [&](Backend& b) {
      const auto first = b.lists->page(owner, nullptr, 2);
      std::string out = show(first);
      if (!first.empty()) out += "| " + show(b.lists->page(owner, &first.back().name, 10));
      auto found = b.lists->findByName(owner, "STAFF");
      return out + (found ? std::to_string(found->id) : "-");
    });
  }
  same("members", [&](Backend& b) {
    const int64_t staff = b.lists->findByName(0, "staff")->id;
    const int64_t hands = b.lists->findByName(0, "all-hands")->id;
    b.lists->addMember(staff, "Bob", 3, 0);
    b.lists->addMember(staff, "alice", 2, 0);
    b.lists->addMember(staff, "all-hands", 0, hands);
    b.lists->addMember(hands, "Zed", 6, 0);
    b.lists->addMember(staff, "_under", 5, 0);
    const auto first = b.lists->memberPage(staff, nullptr, 0, 2);
    std::string out = show(first) + "| " +
                      show(b.lists->memberPage(staff, &first.back().name, first.back().id, 10));
    for (const auto& m : b.lists->expand(staff)) {
      out += std::to_string(m.sublistId) + "/" + std::to_string(m.entryId) + " ";
    }
    b.lists->setPosting(hands, engine::ListPosting::kOpen);
    out += std::to_string(static_cast<int>(b.lists->posting(staff))) +
           std::to_string(static_cast<int>(b.lists->posting(hands))) +
           std::to_string(static_cast<int>(b.lists->posting(999))) + " ";
    auto member = b.lists->findMember(staff, "BOB");
    out += member ? member->name : "-";
    return out;
  });
  same("member twice", [&](Backend& b) {
    b.lists->addMember(b.lists->findByName(0, "Staff")->id, "Bob", 3, 0);
    return std::string("added");
  });
  same("addresses", [&](Backend& b) {
    b.addresses->add({2, 0}, "Alice.Smith", AddressKind::kPrimary);
    b.addresses->add({2, 0}, "al", AddressKind::kAlias);
    b.addresses->add({0, b.lists->findByName(0, "Staff")->id}, "staff", AddressKind::kPrimary);
    const int64_t id = b.addresses->add({3, 0}, "bob", AddressKind::kPrimary);
    b.addresses->setLocalPart(id, "Bobby");
    std::string out = show(b.addresses->page(nullptr, 100)) + "| ";
    const auto first = b.addresses->page(nullptr, 2);
    out += show(b.addresses->page(&first.back().localPart, 100)) + "| ";
    out += show(b.addresses->ofHolder({2, 0})) + show(b.addresses->ofHolder({0, 0}));
    auto found = b.addresses->find("ALICE.smith");
    return out + (found ? found->localPart : "-");
  });
  for (const auto& [holder, part, kind] :
       std::vector<std::tuple<AddressHolder, std::string, AddressKind>>{
           {{4, 0}, "alice.SMITH", AddressKind::kAlias},  // taken in another case
           {{2, 0}, "second", AddressKind::kPrimary},     // a second primary
           {{0, 0}, "nobody", AddressKind::kAlias},       // no holder
       }) {
    same("address " + part,
         [&](Backend& b) { return std::to_string(b.addresses->add(holder, part, kind)); });
  }
  same("removals cascade", [&](Backend& b) {
    b.directory->remove(2);  // alice: her addresses and memberships go
    b.lists->removeOwnedBy(3);
    const int64_t staff = b.lists->findByName(0, "staff")->id;
    std::string out = show(b.lists->memberPage(staff, nullptr, 0, 10)) + "| " +
                      show(b.addresses->page(nullptr, 100)) + "| " +
                      show(b.lists->page(3, nullptr, 10));
    b.lists->remove(staff);
    return out + "| " + show(b.addresses->page(nullptr, 100)) +
           (b.lists->findByName(0, "Staff") ? "still" : "gone");
  });
}

}  // namespace
}  // namespace postrix
