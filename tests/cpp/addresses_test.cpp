// The engine's mail addresses (postoffice/engine/Addresses.h), run against
// every backend in tests/support/Backends.h: the address each local user and
// public list gets, numbered past clashes; changing, adding and removing
// addresses; the mail domain and lookups; rights; and making a post office
// with a domain.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "postoffice/engine/Engine.h"
#include "tests/support/Backends.h"

namespace postrix {
namespace {

using engine::Addresses;
using engine::AddressKind;
using engine::Directory;
using engine::EngineError;
using engine::Errc;
using engine::LocalAddress;
using engine::MailingLists;
using engine::PostOffice;
using engine::Session;
using testing::BackendFactory;
using testing::TestPostOffice;

// Runs body and returns the code of the error it throws. If nothing is thrown, the test is already
// marked failed by ADD_FAILURE, so the code returned then cannot make it pass, even where
// kBadParam is expected.
Errc failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const EngineError& error) {
    return error.code();
  }
  ADD_FAILURE() << "succeeded";
  return Errc::kBadParam;
}

// "local-part kind" of each address, as listed.
std::vector<std::string> shown(const std::vector<LocalAddress>& addresses) {
  std::vector<std::string> out;
  for (const LocalAddress& address : addresses) {
    out.push_back(address.localPart + (address.kind == AddressKind::kPrimary ? "" : " alias"));
  }
  return out;
}

// Gives each test a new post office on the backend under test, with the administrator signed on.
class EngineAddresses : public ::testing::TestWithParam<BackendFactory> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine::initialize());
    po_ = GetParam().make();
    postOffice_ = PostOffice::open(po_->path());
    admin_.emplace(Session::signOn(*postOffice_, "admin", "adminpw"));
  }

  // An entry without a password (hashing one takes a while).
  int64_t addEntry(const std::string& name, int32_t type = engine::kEntryTypeLocalUser,
                   const std::string& tag = {}) {
    engine::NewEntry entry;
    entry.name = name;
    entry.type = type;
    entry.tagText = tag;
    return Directory(*admin_).create(entry);
  }

  // Every address in listing order, "local-part holder".
  std::vector<std::string> all() {
    std::vector<std::string> out;
    // One page is enough: the tests make far fewer than 1000 addresses.
    for (const LocalAddress& address : addresses().page(nullptr, 1000)) {
      out.push_back(address.localPart + " " + address.holderName);
    }
    return out;
  }

  // Built anew for each call on the administrator's session, so changes made through it carry the
  // administrator's rights.
  Addresses addresses() { return Addresses(*admin_); }

  // The order matters: members are destroyed last to first, so the session ends before the post
  // office closes, and that closes before its test storage goes.
  std::unique_ptr<TestPostOffice> po_;
  std::unique_ptr<PostOffice> postOffice_;
  std::optional<Session> admin_;
};

TEST_P(EngineAddresses, EachLocalUserAndPublicListGetsItsDerivedAddressPastClashes) {
  addEntry("J Smith");
  addresses().addAlias("J Smith", "J.Smith2");  // aliases count, letter case aside
  // Derives j.smith, which J Smith holds; j.smith2 clashes with the alias J.Smith2, so it gets
  // j.smith3.
  addEntry("j.smith");
  // The hyphen is kept, so j-smith clashes with nothing and takes no number.
  MailingLists::publicLists(*admin_).create("J-Smith");
  // Also derives j.smith. Lists and users share one set of local parts, so with the plain form, 2
  // and 3 taken, it gets j.smith4.
  MailingLists::publicLists(*admin_).create("J. Smith");
  // Neither a gateway nor a private list gets one.
  addEntry("Relay", 259, "SMTP:relay@example.net");
  MailingLists::privateLists(*admin_).create("Friends");
  // The listing sorts without regard to case but shows each spelling as given: J.Smith2 stands
  // between j.smith and j.smith3.
  EXPECT_EQ(all(), (std::vector<std::string>{"admin admin", "j-smith J-Smith", "j.smith J Smith",
                                             "J.Smith2 J Smith", "j.smith3 j.smith",
                                             "j.smith4 J. Smith"}));
  EXPECT_EQ(shown(addresses().of("J SMITH")),
            (std::vector<std::string>{"j.smith", "J.Smith2 alias"}));
  // The two refusals differ: the gateway is found but cannot hold addresses, while the private
  // list is not found as a holder at all.
  EXPECT_EQ(failure([&] { addresses().of("relay"); }), Errc::kBadParam);
  EXPECT_EQ(failure([&] { addresses().of("Friends"); }), Errc::kNameNotFound);
}

TEST_P(EngineAddresses, ChangesAreCheckedAndKeepLocalPartsUnique) {
  addEntry("Jane");
  addEntry("Bob");
  addEntry("Relay", 259, "SMTP:relay@example.net");
  addresses().addAlias("Bob", "robert");
  // Each change must fail with its code. They run in turn on the same post office, so one that
  // took effect would show in the listing checked after the loop.
  const struct {
    const char* what;
    std::function<void()> change;
    Errc expected;
  } refusals[] = {
      {"an invalid local part", [&] { addresses().setAddress("jane", "jane doe"); },
       Errc::kBadParam},
      {"a full address", [&] { addresses().addAlias("jane", "jane@example.org"); },
       Errc::kBadParam},
      {"another's address", [&] { addresses().setAddress("jane", "BOB"); },
       Errc::kNameAlreadyPresent},
      {"another's alias", [&] { addresses().addAlias("jane", "Robert"); },
       Errc::kNameAlreadyPresent},
      {"its own alias as its address", [&] { addresses().setAddress("bob", "robert"); },
       Errc::kNameAlreadyPresent},
      {"its own address as an alias", [&] { addresses().addAlias("bob", "bob"); },
       Errc::kNameAlreadyPresent},
      {"no such name", [&] { addresses().addAlias("nobody", "nobody"); }, Errc::kNameNotFound},
      {"a gateway", [&] { addresses().setAddress("relay", "relay"); }, Errc::kBadParam},
      {"removing an address", [&] { addresses().removeAlias("bob", "bob"); }, Errc::kBadParam},
      {"removing another's alias", [&] { addresses().removeAlias("jane", "robert"); },
       Errc::kNameNotFound},
      {"removing no alias", [&] { addresses().removeAlias("jane", "jd"); }, Errc::kNameNotFound},
  };
  for (const auto& c : refusals) EXPECT_EQ(failure(c.change), c.expected) << c.what;
  EXPECT_EQ(all(), (std::vector<std::string>{"admin admin", "bob Bob", "jane Jane", "robert Bob"}))
      << "a refusal changed something";

  // A holder's own address is no clash with itself, so this changes just the spelling, which the
  // last listing shows as "Jane".
  addresses().setAddress("jane", "Jane");  // its own, in another case
  // The holder is found whatever the case, and the result carries the directory's spelling, not
  // the caller's. This also gives up "bob", which Jane takes as an alias below.
  EXPECT_EQ(addresses().setAddress("BOB", "b.builder").holderName, "Bob");
  EXPECT_EQ(addresses().removeAlias("bob", "ROBERT").localPart, "robert") << "as it was";
  addresses().addAlias("jane", "bob");  // free again
  EXPECT_EQ(all(),
            (std::vector<std::string>{"admin admin", "b.builder Bob", "bob Jane", "Jane Jane"}));
}

TEST_P(EngineAddresses, AnAddressGoesWithItsHolder) {
  addEntry("Jane");
  addresses().addAlias("jane", "jd");
  MailingLists::publicLists(*admin_).create("Team");
  addresses().addAlias("team", "crew");
  // The id is left 0, so the name picks the entry to remove, again whatever its case.
  Directory(*admin_).remove({0, "jane"});
  MailingLists::publicLists(*admin_).remove({0, "team"});
  EXPECT_EQ(all(), std::vector<std::string>{"admin admin"});
  // Their local parts are free for the next ones.
  addEntry("JD");
  // JD and crew derive exactly the local parts that were aliases of the removed holders. A
  // leftover alias would have pushed them to jd2 and crew2.
  MailingLists::publicLists(*admin_).create("crew");
  EXPECT_EQ(all(), (std::vector<std::string>{"admin admin", "crew crew", "jd JD"}));
}

TEST_P(EngineAddresses, TheDomainIsOneForAllAndLookupsIgnoreCase) {
  EXPECT_EQ(addresses().domain(), engine::hostMailDomain()) << "created with the host's name";
  const int64_t jane = addEntry("Jane Doe");
  const int64_t relay = addEntry("Relay", 259, "SMTP:relay@example.net");
  const int64_t team = MailingLists::publicLists(*admin_).create("Team");
  addresses().addAlias("jane doe", "JD");
  // A trailing dot is refused, not trimmed. The valid domain set next is stored in lower case.
  EXPECT_EQ(failure([&] { addresses().setDomain("example.org."); }), Errc::kBadParam);
  addresses().setDomain("Example.ORG");
  EXPECT_EQ(addresses().domain(), "example.org");
  // A holder is a pair of entry id and list id, with 0 for the one that does not apply.
  EXPECT_EQ(addresses().primaryAddress({jane, 0}), "jane.doe@example.org");
  EXPECT_EQ(addresses().primaryAddress({0, team}), "team@example.org");
  EXPECT_EQ(addresses().primaryAddress({relay, 0}), std::nullopt);

  auto found = addresses().resolve("JANE.doe@example.Org");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->holder.entryId, jane);
  // The result has the stored spelling, not that of the address looked up.
  EXPECT_EQ(found->localPart, "jane.doe");
  EXPECT_EQ(addresses().resolve("jd@EXAMPLE.ORG")->kind, AddressKind::kAlias);
  EXPECT_EQ(addresses().resolve("team@example.org")->holder.listId, team);
  // In turn: another domain, an unknown local part, a local part without a domain, nothing, and a
  // space inside. Each gives no result instead of an error.
  for (const char* other :
       {"jane.doe@example.net", "nobody@example.org", "jane.doe", "", "jane doe@example.org"}) {
    EXPECT_EQ(addresses().resolve(other), std::nullopt) << other;
  }
  // Takes the local part alone, which resolve() does not accept.
  EXPECT_EQ(addresses().findLocalPart("Jd")->holderName, "Jane Doe");
}

TEST_P(EngineAddresses, OnlyTheAdministratorChangesAddresses) {
  engine::NewEntry alice;
  alice.name = "alice";
  // Unlike the entries of addEntry(), this one needs a password, because alice signs on below.
  alice.password = "secret";
  Directory(*admin_).create(alice);
  Session user = Session::signOn(*postOffice_, "alice", "secret");
  Addresses seen(user);
  EXPECT_EQ(failure([&] { seen.setDomain("example.org"); }), Errc::kPermissionDenied);
  EXPECT_EQ(failure([&] { seen.addAlias("alice", "al"); }), Errc::kPermissionDenied);
  EXPECT_EQ(failure([&] { seen.setAddress("alice", "al"); }), Errc::kPermissionDenied);
  // Reading stays open to an ordinary user, and the single address shows that the refused changes
  // left nothing behind.
  EXPECT_EQ(shown(seen.of("alice")), std::vector<std::string>{"alice"});
  // Made on the post office itself, not on a user's session, so the administrator's right is not
  // asked for. Alice's session sees the new alias at once.
  Addresses(*postOffice_).addAlias("alice", "al");  // the owner may
  EXPECT_EQ(seen.resolve("al@" + *seen.domain())->holderName, "alice");
}

// Runs each TEST_P above once per backend, with the backend's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, EngineAddresses,
                         ::testing::ValuesIn(testing::backendsUnderTest()), testing::BackendName());

TEST(NewPostOffice, TakesItsMailDomainAndRefusesAnInvalidOne) {
  ASSERT_TRUE(engine::initialize());
  testing::TempFolder folder;
  const std::string made = (folder.path() / "made").string();
  PostOffice::create(made, "Post Master", "pw", "Mail.Example.ORG");
  auto postOffice = PostOffice::open(made);
  Addresses addresses(*postOffice);
  EXPECT_EQ(addresses.domain(), "mail.example.org");
  // The administrator named at creation gets a derived address like other users: "Post Master"
  // gives post.master.
  EXPECT_EQ(addresses.resolve("post.master@mail.example.org")->holderName, "Post Master");

  const std::string refused = (folder.path() / "refused").string();
  // An underscore, a trailing dot and an IPv4 address: none is a valid host name.
  for (const char* domain : {"mail_host", "example.org.", "192.0.2.1"}) {
    EXPECT_EQ(failure([&] { PostOffice::checkNew(refused, "admin", domain); }), Errc::kBadParam)
        << domain;
    EXPECT_EQ(failure([&] { PostOffice::create(refused, "admin", "pw", domain); }), Errc::kBadParam)
        << domain;
    // Both calls must refuse before they write anything, so that no half-made folder stays behind.
    EXPECT_FALSE(std::filesystem::exists(refused)) << domain;
  }
}

}  // namespace
}  // namespace postrix
