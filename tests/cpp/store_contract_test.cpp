// The storage interface's contract (postoffice/store/Store.h), run against
// every backend in tests/support/Backends.h: what a second backend must
// pass before the engine runs on it. Each test works through store::Store
// alone, on connections of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Files.h"
#include "postoffice/engine/Types.h"
#include "postoffice/store/Store.h"
#include "tests/support/Backends.h"
#include "tests/support/EngineChecks.h"

namespace postrix {
namespace {

using engine::ContentHeader;
using engine::DirectoryEntry;
using engine::EngineError;
using engine::Errc;
using engine::ListedMessage;
using engine::Place;
using testing::BackendFactory;
using testing::failure;
using testing::randomBytes;
using testing::TestPostOffice;

std::vector<std::string> names(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const DirectoryEntry& entry : entries) out.push_back(entry.name);
  return out;
}

std::vector<int64_t> ids(const std::vector<ListedMessage>& messages) {
  std::vector<int64_t> out;
  for (const ListedMessage& message : messages) out.push_back(message.id);
  return out;
}

class StoreContract : public ::testing::TestWithParam<BackendFactory> {
 protected:
  void SetUp() override {
    po_ = GetParam().make();
    store_ = connect();
  }

  // A connection of its own to the test's post office.
  std::unique_ptr<store::Store> connect() { return store::open(store::locate(po_->path())); }

  int64_t addEntry(store::Store& store, const std::string& name,
                   int32_t type = engine::kEntryTypeLocalUser) {
    DirectoryEntry entry;
    entry.name = name;
    entry.type = type;
    return store.write([&] { return store.directory().create(entry); });
  }

  // Sends one content with a text item to every owner of to (inbox) and to
  // sender's log; answers the content's id.
  int64_t send(store::Store& store, int64_t sender, const std::vector<int64_t>& to,
               const std::string& subject, const std::string& text = "text") {
    return store.write([&] {
      int64_t content = store.mail().addContent({sender, "sender", subject, 1700000000});
      store.mail().addInlineItem(content, 0, 62, "PO_TEXT", "", text);
      for (int64_t owner : to) store.mail().deliver(owner, Place::kInbox, content, true);
      store.mail().deliver(sender, Place::kLog, content, false);
      return content;
    });
  }

  std::vector<ListedMessage> inbox(store::Store& store, int64_t owner) {
    return store.mail().listMessages(owner, Place::kInbox, 0, 0, 100, 1000);
  }

  void expectConsistent(store::Store& store) {
    EXPECT_EQ(store.checkConsistency(), std::vector<std::string>{});
    std::vector<std::string> notes;
    EXPECT_EQ(store.checkContents(notes), std::vector<std::string>{});
    EXPECT_EQ(notes, std::vector<std::string>{});
  }

  std::unique_ptr<TestPostOffice> po_;
  std::unique_ptr<store::Store> store_;
};

TEST_P(StoreContract, AWriteCommitsWholeOrLeavesNothing) {
  auto other = connect();
  EXPECT_EQ(failure([&] {
              store_->write([&] {
                DirectoryEntry entry;
                entry.name = "first";
                store_->directory().create(entry);
                entry.name = "second";
                store_->directory().create(entry);
                throw EngineError(Errc::kBadParam, "changed my mind");
              });
            }),
            Errc::kBadParam);
  EXPECT_FALSE(store_->inTransaction());
  for (store::Store* s : {store_.get(), other.get()}) {
    EXPECT_FALSE(s->directory().findByName("first"));
    EXPECT_FALSE(s->directory().findByName("second"));
  }
  addEntry(*store_, "first");
  EXPECT_TRUE(other->directory().findByName("first"));
  expectConsistent(*other);
}

TEST_P(StoreContract, ReadersSeeOnlyCommittedStatesAndAWriterItsOwn) {
  auto reader = connect();
  store_->write([&] {
    DirectoryEntry entry;
    entry.name = "pending";
    store_->directory().create(entry);
    // The writer sees its change; another connection the state before.
    EXPECT_TRUE(store_->directory().findByName("pending"));
    store_->read([&] { EXPECT_TRUE(store_->directory().findByName("pending")); });
    EXPECT_FALSE(reader->directory().findByName("pending"));
  });
  EXPECT_TRUE(reader->directory().findByName("pending"));

  // A read transaction keeps its snapshot while another connection commits.
  reader->read([&] {
    EXPECT_FALSE(reader->directory().findByName("later"));
    addEntry(*store_, "later");
    EXPECT_FALSE(reader->directory().findByName("later"));
  });
  EXPECT_TRUE(reader->directory().findByName("later"));
  // A write cannot join a read.
  EXPECT_EQ(failure([&] { reader->read([&] { reader->write([] {}); }); }),
            Errc::kDatabaseInaccessible);
}

TEST_P(StoreContract, IdsAscendAndAreNeverReused) {
  const int64_t a = addEntry(*store_, "a");
  const int64_t b = addEntry(*store_, "b");
  EXPECT_GT(b, a);
  store_->write([&] { store_->directory().remove(b); });
  EXPECT_GT(addEntry(*store_, "c"), b);

  const int64_t owner = addEntry(*store_, "owner");
  send(*store_, a, {owner}, "one");
  send(*store_, a, {owner}, "two");
  auto listed = ids(inbox(*store_, owner));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_LT(listed[0], listed[1]);
  store_->write([&] { EXPECT_TRUE(store_->mail().remove(owner, listed[1])); });
  send(*store_, a, {owner}, "three");
  auto after = ids(inbox(*store_, owner));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_GT(after[1], listed[1]) << "the removed message's id came back";

  const int64_t list = store_->write([&] { return store_->lists().create(0, "team"); });
  store_->write([&] { store_->lists().remove(list); });
  EXPECT_GT(store_->write([&] { return store_->lists().create(0, "team"); }), list);
}

// A send's rows written at once are those of one deliver each: an id of
// its own for each place given (the log's the highest), each row in its
// place with its UID next in that place, unread in the inboxes.
TEST_P(StoreContract, ASendsRowsAtOnceAreThoseOfOneDeliveryEach) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t bob = addEntry(*store_, "bob");
  const int64_t carol = addEntry(*store_, "carol");
  send(*store_, carol, {bob}, "before");
  struct Case {
    std::vector<int64_t> to;
  };
  for (const Case& c : {Case{{bob, alice, carol}}, Case{{}}, Case{{carol}}}) {
    std::vector<int64_t> ids;
    store_->write([&] {
      const int64_t content = store_->mail().addContent({alice, "alice", "at once", 1});
      store_->mail().addInlineItem(content, 0, 62, "PO_TEXT", "", "text");
      ids = store_->mail().deliverSend(content, c.to, alice);
    });
    ASSERT_EQ(ids.size(), c.to.size() + 1);
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(*std::max_element(ids.begin(), ids.end()), ids.back()) << "the log's id";
    store_->read([&] {
      for (size_t i = 0; i <= c.to.size(); ++i) {
        const bool log = i == c.to.size();
        const engine::PlaceKey place{log ? alice : c.to[i], log ? Place::kLog : Place::kInbox, 0};
        const auto rows = store_->imap().rows(place);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().id, ids[i]) << i;
        EXPECT_EQ(rows.back().uid, rows.size()) << i;
        EXPECT_EQ(rows.back().unread, !log) << i;
      }
    });
  }
  expectConsistent(*store_);
}

TEST_P(StoreContract, OneNameNamesOneThingLetterCaseAside) {
  // Letter case aside beyond ASCII too: "Åsa" and "åSA" are one name.
  const int64_t asa = addEntry(*store_, "Åsa");
  EXPECT_EQ(failure([&] { addEntry(*store_, "åSA"); }), Errc::kNameAlreadyPresent);
  auto found = store_->directory().findByName("ÅSA");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Åsa");
  EXPECT_EQ(found->id, asa);

  // Entries and lists share the names; a user's own lists meet the public
  // ones, while two users' own lists do not meet.
  const int64_t bob = addEntry(*store_, "bob");
  auto create = [&](int64_t owner, const char* name) {
    return store_->write([&] { return store_->lists().create(owner, name); });
  };
  create(engine::kPublicListOwner, "Team");
  struct Case {
    const char* what;
    std::function<void()> take;
  } taken[] = {
      {"an entry named as a list", [&] { addEntry(*store_, "TEAM"); }},
      {"a list named as an entry", [&] { create(engine::kPublicListOwner, "BOB"); }},
      {"a private list named as a public one", [&] { create(asa, "team"); }},
      {"a list named as another of its book", [&] { create(engine::kPublicListOwner, "tEAM"); }},
  };
  for (const Case& c : taken) EXPECT_EQ(failure(c.take), Errc::kNameAlreadyPresent) << c.what;
  create(asa, "mine");
  create(bob, "MINE");
  auto holder = store_->directory().findNameHolder("Mine", 0);
  ASSERT_TRUE(holder) << "a new entry would meet every private list";
  EXPECT_EQ(holder->kind, engine::NameHolder::Kind::kPrivateList);
  EXPECT_FALSE(store_->directory().findNameHolder("free", 0));
  EXPECT_EQ(store_->lists().findByName(bob, "mine")->name, "MINE");
  EXPECT_EQ(store_->lists().findByName(engine::kPublicListOwner, "team")->name, "Team");

  EXPECT_EQ(store_->directory().administrator(), "admin");
  EXPECT_EQ(store_->directory().administratorId(), store_->directory().findByName("admin")->id);
  expectConsistent(*store_);
}

TEST_P(StoreContract, ListingsPageInNameOrderByKey) {
  for (const char* name : {"carol", "Bob", "dave", "amy"}) addEntry(*store_, name);
  EXPECT_EQ(names(store_->directory().page(nullptr, 3)),
            (std::vector<std::string>{"admin", "amy", "Bob"}));
  const std::string after = "bob";  // any case
  EXPECT_EQ(names(store_->directory().page(&after, 10)),
            (std::vector<std::string>{"carol", "dave"}));

  // Members in name order, lists and entries alike, paged after the last.
  const int64_t list = store_->write([&] { return store_->lists().create(0, "all"); });
  const int64_t crew = store_->write([&] { return store_->lists().create(0, "Crew"); });
  store_->write([&] {
    store_->lists().addMember(list, "Crew", 0, crew);
    store_->lists().addMember(list, "dave", store_->directory().findByName("dave")->id, 0);
    store_->lists().addMember(list, "amy", store_->directory().findByName("amy")->id, 0);
  });
  EXPECT_EQ(failure([&] {
              store_->write([&] {
                store_->lists().addMember(list, "amy", store_->directory().findByName("amy")->id,
                                          0);
              });
            }),
            Errc::kNameAlreadyPresent);
  auto first = store_->lists().memberPage(list, nullptr, 0, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "amy");
  EXPECT_EQ(first[1].name, "Crew");
  EXPECT_EQ(first[1].sublistId, crew);
  auto rest = store_->lists().memberPage(list, &first[1].name, first[1].id, 10);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].name, "dave");
  EXPECT_EQ(store_->lists().findMember(list, "CREW")->sublistId, crew);
  auto pages = store_->lists().page(0, nullptr, 10);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].name, "all");
}

TEST_P(StoreContract, MessagesListInArrivalOrderWithinTheirOwnerAndPlace) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t bob = addEntry(*store_, "bob");
  // "é" is two bytes: a cut at 4 bytes falls inside it and keeps "Caf".
  send(*store_, alice, {bob}, "Café au lait");
  send(*store_, alice, {bob}, "second");
  send(*store_, bob, {alice}, "to alice");

  auto listed = store_->mail().listMessages(bob, Place::kInbox, 0, 0, 10, 4);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].subject, "Caf");
  EXPECT_EQ(listed[1].subject, "seco");
  EXPECT_TRUE(listed[0].unread);
  EXPECT_EQ(listed[0].sentAt, 1700000000);
  EXPECT_EQ(ids(store_->mail().listMessages(bob, Place::kInbox, 0, listed[0].id, 10, 10)),
            std::vector<int64_t>{listed[1].id});
  EXPECT_EQ(store_->mail().listMessages(bob, Place::kInbox, 0, 0, 1, 10).size(), 1u);
  EXPECT_EQ(store_->mail().listMessages(alice, Place::kLog, 0, 0, 10, 10).size(), 2u);
  EXPECT_EQ(store_->mail().unreadCount(bob), 2);

  // Another owner's message is never found.
  const int64_t first = listed[0].id;
  store_->write([&] {
    EXPECT_FALSE(store_->mail().findMessage(alice, first));
    EXPECT_FALSE(store_->mail().markRead(alice, first));
    EXPECT_FALSE(store_->mail().remove(alice, first));
    EXPECT_FALSE(store_->mail().moveToFolder(alice, first, 1));
    EXPECT_TRUE(store_->mail().markRead(bob, first));
    int64_t folder = store_->mail().makeFolder(bob, "Keep");
    EXPECT_EQ(store_->mail().makeFolder(bob, "KEEP"), folder);
    EXPECT_TRUE(store_->mail().moveToFolder(bob, first, folder));
  });
  EXPECT_EQ(store_->mail().unreadCount(bob), 1);
  auto folder = store_->mail().findFolder(bob, "keep");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(store_->mail().findFolder(alice, "keep"));
  EXPECT_EQ(ids(store_->mail().listMessages(bob, Place::kFolder, *folder, 0, 10, 10)),
            std::vector<int64_t>{first});
  EXPECT_EQ(ids(inbox(*store_, bob)), std::vector<int64_t>{listed[1].id});
  auto folders = store_->mail().listFolders(bob, 0, 10);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].name, "Keep");
  expectConsistent(*store_);
}

// Whichever path adds a row (a delivery, mail taken in, an IMAP copy, a
// move), a listing shows its content's date, sender and subject.
TEST_P(StoreContract, AListingShowsEachMessagesContentWhicheverPathAddedIt) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t bob = addEntry(*store_, "bob");
  send(*store_, bob, {alice}, "sent");
  const ContentHeader takenIn{0, "Carol <carol@example.org>", "taken in", 1600000000};
  int64_t folder = 0;
  store_->write([&] {
    engine::StandardForm form;
    form.messageId = "<one@example.org>";
    form.size = 10;
    form.takenIn = true;
    const int64_t content = store_->mail().addTakenInContent(takenIn, form, {"map", "view", 5});
    store_->mail().deliverTakenIn(alice, Place::kInbox, 0, content, true, "digest");
    folder = store_->mail().makeFolder(alice, "Kept");
    const auto listed = inbox(*store_, alice);
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_TRUE(store_->imap().copy(alice, listed[0].id, {alice, Place::kFolder, folder}));
    ASSERT_TRUE(store_->imap().move(alice, listed[1].id, {alice, Place::kFolder, folder}));
  });
  using Shown = std::tuple<int64_t, std::string, std::string>;
  auto shown = [](const std::vector<ListedMessage>& messages) {
    std::vector<Shown> out;
    for (const ListedMessage& m : messages) out.emplace_back(m.sentAt, m.sender, m.subject);
    return out;
  };
  const Shown sent{1700000000, "sender", "sent"};
  const Shown taken{takenIn.sentAt, takenIn.sender, takenIn.subject};
  EXPECT_EQ(shown(inbox(*store_, alice)), std::vector<Shown>{sent});
  EXPECT_EQ(shown(store_->mail().listMessages(alice, Place::kFolder, folder, 0, 10, 100)),
            (std::vector<Shown>{taken, sent}));
  EXPECT_EQ(shown(store_->mail().listMessages(bob, Place::kLog, 0, 0, 10, 100)),
            std::vector<Shown>{sent});
  expectConsistent(*store_);
}

// A listing walked page by page, a change mark taken before each page (as
// the scans take it): each page shows what was committed before its mark,
// by another connection or by this one, whatever the store read ahead.
TEST_P(StoreContract, EachPageOfAWalkShowsWhatCommittedBeforeItsMark) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t bob = addEntry(*store_, "bob");
  store_->write([&] {
    const int64_t content = store_->mail().addContent({bob, "bob", "many", 1700000000});
    for (int i = 0; i < 300; ++i) store_->mail().deliver(alice, Place::kInbox, content, true);
  });
  auto other = connect();
  const auto page = [&](int64_t after) {
    store_->changeMark();
    return store_->mail().listMessages(alice, Place::kInbox, 0, after, 100, 10);
  };
  const auto first = page(0);
  ASSERT_EQ(first.size(), 100u);
  const std::vector<ListedMessage> all =
      store_->mail().listMessages(alice, Place::kInbox, 0, 0, 1000, 10);
  ASSERT_EQ(all.size(), 300u);
  // Another connection reads one of the next page and removes another.
  other->write([&] {
    EXPECT_TRUE(other->mail().markRead(alice, all[100].id));
    EXPECT_TRUE(other->mail().remove(alice, all[101].id));
  });
  const auto second = page(first.back().id);
  ASSERT_EQ(second.size(), 100u);
  EXPECT_FALSE(second[0].unread);
  EXPECT_EQ(second[1].id, all[102].id);
  // This connection's own change, with or without a mark after it.
  store_->write([&] { EXPECT_TRUE(store_->mail().markRead(alice, all[201].id)); });
  const auto third =
      store_->mail().listMessages(alice, Place::kInbox, 0, second.back().id, 100, 10);
  ASSERT_EQ(third.size(), 99u);
  EXPECT_EQ(third[0].id, all[201].id);
  EXPECT_FALSE(third[0].unread);
  EXPECT_TRUE(third[1].unread);
  // A walk with nothing changed answers what one read does, to its end.
  std::vector<int64_t> walked;
  for (int64_t after = 0;;) {
    const auto rows = page(after);
    for (const ListedMessage& row : rows) walked.push_back(row.id);
    if (rows.size() < 100) break;
    after = rows.back().id;
  }
  EXPECT_EQ(walked, ids(store_->mail().listMessages(alice, Place::kInbox, 0, 0, 1000, 10)));
  EXPECT_EQ(walked.size(), 299u);
}

// UIDs per place: ascending by arrival (a move in is an arrival, a copy a
// new row), never given twice, uidNext moving only when a row arrives;
// each place its own UIDVALIDITY, given once and never to two places; a
// second connection sees the same.
TEST_P(StoreContract, UidsAscendByArrivalInEachPlaceAndAreNeverGivenTwice) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t bob = addEntry(*store_, "bob");
  for (int i = 0; i < 4; ++i) send(*store_, bob, {alice}, "m" + std::to_string(i));
  const engine::PlaceKey inbox{alice, Place::kInbox, 0};
  auto uids = [&](store::Store& store, const engine::PlaceKey& place) {
    std::vector<std::pair<int64_t, uint32_t>> rows;
    store.read([&] {
      rows.clear();
      for (const engine::UidRow& row : store.imap().rows(place)) rows.emplace_back(row.id, row.uid);
    });
    // The store lists in id order; in UID order here.
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second < b.second; });
    return rows;
  };
  const auto first = uids(*store_, inbox);
  ASSERT_EQ(first.size(), 4u);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].second, i + 1);
  int64_t folder = 0;
  store_->write([&] {
    folder = store_->mail().makeFolder(alice, "Kept");
    const engine::PlaceKey kept{alice, Place::kFolder, folder};
    EXPECT_EQ(store_->imap().move(alice, first[3].first, kept), 1u);  // the highest UID leaves
    EXPECT_EQ(store_->imap().move(alice, first[0].first, kept), 2u);  // an older id arrives later
    EXPECT_EQ(store_->imap().move(alice, first[0].first, kept), 2u) << "already there";
    auto copied = store_->imap().copy(alice, first[1].first, kept);
    ASSERT_TRUE(copied);
    EXPECT_GT(copied->first, first[3].first) << "a copy is a new message";
    EXPECT_EQ(copied->second, 3u);
    EXPECT_FALSE(store_->imap().move(bob, first[1].first, kept)) << "another owner's";
  });
  const engine::PlaceKey kept{alice, Place::kFolder, folder};
  store_->write([&] {
    EXPECT_EQ(store_->imap().uidNext(inbox), 5u) << "nothing arrived";
    EXPECT_TRUE(store_->mail().remove(alice, uids(*store_, kept).back().first));
    EXPECT_EQ(store_->imap().uidNext(kept), 4u);
  });
  send(*store_, bob, {alice}, "m4");
  store_->write([&] { EXPECT_TRUE(store_->mail().moveToFolder(alice, first[2].first, folder)); });
  auto other = connect();
  EXPECT_EQ(uids(*other, inbox).back().second, 5u);
  EXPECT_EQ(uids(*other, kept).back(), (std::pair<int64_t, uint32_t>{first[2].first, 4u}));

  std::set<uint32_t> validities;
  store_->write([&] {
    for (const engine::PlaceKey& place : {inbox, kept, engine::PlaceKey{alice, Place::kLog, 0},
                                          engine::PlaceKey{bob, Place::kLog, 0}}) {
      EXPECT_FALSE(store_->imap().uidValidity(place));
      const uint32_t given = store_->imap().giveUidValidity(place);
      EXPECT_EQ(store_->imap().giveUidValidity(place), given);
      validities.insert(given);
    }
  });
  EXPECT_EQ(validities.size(), 4u);
  other->read([&] { EXPECT_EQ(other->imap().uidValidity(inbox), *validities.begin()); });
  expectConsistent(*store_);
}

// itemsOf answers what items answers of each content asked, whether the
// contents lie close (read in one walk, past others' contents between
// them) or far apart, with none for a content that is gone; and the same
// when told the counts the contents record (some sent with theirs, some
// without, as before the counts were kept).
TEST_P(StoreContract, ItemsOfManyContentsAreTheItemsOfEach) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t bob = addEntry(*store_, "bob");
  std::vector<int64_t> asked;
  std::vector<int64_t> counts;
  for (int i = 0; i < 150; ++i) {
    const bool files = i % 7 == 0;
    const bool counted = i % 2 == 0;
    const int64_t content = store_->write([&] {
      ContentHeader header{i % 3 == 0 ? bob : alice, "sender", "m", 1700000000};
      if (counted) header.itemCount = files ? 3 : 1;
      const int64_t id = store_->mail().addContent(header);
      // A large first item is held like the others, not beside them.
      store_->mail().addInlineItem(id, 0, 62, "PO_TEXT", "",
                                   i % 11 == 0 ? std::string(3000, 't') : "text");
      if (files) {
        store_->mail().addInlineItem(id, 1, 6, "PO_FILE", "a.bin", std::string(i, 'a'));
        store_->mail().addInlineItem(id, 2, 6, "PO_FILE", "b.txt", "b");
      }
      store_->mail().deliver(bob, Place::kInbox, id, true);
      return id;
    });
    if (i % 3 != 0 && (i < 24 || i % 60 == 0)) {
      asked.push_back(content);
      counts.push_back(counted ? (files ? 3 : 1) : -1);
    }
  }
  asked.push_back(asked.back() + 100000);  // none such
  counts.push_back(1);
  for (const std::vector<int64_t>& told : {std::vector<int64_t>{}, counts}) {
    std::vector<std::vector<engine::StoredItem>> many;
    store_->read([&] { many = store_->mail().itemsOf(asked, told); });
    ASSERT_EQ(many.size(), asked.size());
    for (size_t i = 0; i < asked.size(); ++i) {
      const std::vector<engine::StoredItem> one = store_->mail().items(asked[i]);
      ASSERT_EQ(many[i].size(), one.size()) << asked[i] << (told.empty() ? "" : ", counts told");
      for (size_t k = 0; k < one.size(); ++k) {
        EXPECT_EQ(many[i][k].seq, one[k].seq);
        EXPECT_EQ(many[i][k].itemClass, one[k].itemClass);
        EXPECT_EQ(many[i][k].typeName, one[k].typeName);
        EXPECT_EQ(many[i][k].name, one[k].name);
        EXPECT_EQ(many[i][k].size, one[k].size);
        EXPECT_EQ(many[i][k].blobId, one[k].blobId);
      }
    }
    EXPECT_TRUE(many.back().empty());
    EXPECT_EQ(many[4].size(), 3u);  // the 8th sent: a text and two files
  }
  expectConsistent(*store_);
}

// The item count a content is added with is what its summary row tells
// (-1 when none was given), and the check finds one that is not the
// count of the items it holds.
TEST_P(StoreContract, AContentsItemCountIsKeptAndCheckedAgainstItsItems) {
  const int64_t alice = addEntry(*store_, "alice");
  const engine::StandardForm form{"<3.a@example.org>", "", std::string("sk\0el", 5), 77};
  const engine::PlaceKey inbox{alice, Place::kInbox, 0};
  const auto add = [&](int64_t items, bool withForm) {
    return store_->write([&] {
      ContentHeader header{alice, "alice", "counted", 6};
      header.itemCount = items;
      const int64_t content =
          withForm ? store_->mail().addContent(header, form) : store_->mail().addContent(header);
      for (int64_t seq = 0; seq < items; ++seq) {
        store_->mail().addInlineItem(content, seq, 6, "PO_FILE", "f", "bytes");
      }
      store_->mail().deliver(alice, Place::kInbox, content, true);
      return content;
    });
  };
  add(1, true);
  add(3, false);
  add(-1, true);
  auto other = connect();
  other->read([&] {
    const std::vector<engine::SummaryRow> rows = other->imap().summaryRows(inbox, 0, 1000);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].itemCount, 1);
    EXPECT_EQ(rows[1].itemCount, 3);
    EXPECT_EQ(rows[2].itemCount, -1);
    EXPECT_EQ(other->imap().summaryRow(inbox, rows[1].id)->itemCount, 3);
  });
  expectConsistent(*store_);
  // A content that records more items than it holds.
  const int64_t shortOne = store_->write([&] {
    ContentHeader header{alice, "alice", "short", 6};
    header.itemCount = 2;
    const int64_t content = store_->mail().addContent(header);
    store_->mail().addInlineItem(content, 0, 62, "PO_TEXT", "", "one");
    store_->mail().deliver(alice, Place::kInbox, content, true);
    return content;
  });
  EXPECT_EQ(store_->checkConsistency(),
            std::vector<std::string>{"content " + std::to_string(shortOne) +
                                     " records 2 items but holds 1"});
}

TEST_P(StoreContract, AContentGoesWithItsLastHolder) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t bob = addEntry(*store_, "bob");
  const int64_t content = send(*store_, alice, {bob}, "shared", "held twice");
  // A forward shares the item's bytes with a content of its own.
  const int64_t forward = store_->write([&] {
    int64_t copy = store_->mail().addContent({alice, "alice", "Fw: shared", 6});
    EXPECT_TRUE(store_->mail().copyItem(copy, 0, content, 0));
    EXPECT_FALSE(store_->mail().copyItem(copy, 1, content, 7)) << "no such item";
    store_->mail().deliver(bob, Place::kInbox, copy, true);
    return copy;
  });

  auto read = [&](int64_t id) {
    auto items = store_->mail().items(id);
    if (items.size() != 1) return std::string("(gone)");
    auto source = store_->mail().openItem(id, items[0]);
    if (!source) return std::string("(no bytes)");
    std::string bytes(items[0].size, '\0');
    bytes.resize(source->read(0, bytes.data(), bytes.size()));
    return bytes;
  };
  EXPECT_EQ(read(forward), "held twice");
  for (const ListedMessage& message : inbox(*store_, bob)) {
    store_->write([&] { store_->mail().remove(bob, message.id); });
  }
  store_->sweepReleased();
  EXPECT_EQ(read(forward), "(gone)");
  EXPECT_EQ(read(content), "held twice") << "alice's log still holds it";
  store_->write([&] {
    store_->mail().remove(alice, store_->mail().listMessages(alice, Place::kLog, 0, 0, 1, 1)[0].id);
  });
  store_->sweepReleased();
  EXPECT_EQ(read(content), "(gone)");
  EXPECT_EQ(store_->mail().header(content).subject, "");
  expectConsistent(*store_);
}

TEST_P(StoreContract, BlobStreamsRoundTripInChunks) {
  const int64_t alice = addEntry(*store_, "alice");
  const std::string head = randomBytes(3 * engine::kChunkBytes + 12345, 1);
  const std::string tail = randomBytes(store_->mail().inlineLimit() + 1, 2);
  testing::TempFolder scratch;
  const std::string file = (scratch.path() / "source").string();
  std::ofstream(file, std::ios::binary) << tail;
  engine::FileDescriptor source(::open(file.c_str(), O_RDONLY));
  ASSERT_TRUE(source.valid());

  // Written before the transaction that names it, kept once it committed.
  auto blob = store_->mail().newBlob();
  blob->write(head.data(), head.size());
  EXPECT_EQ(blob->copyFrom(source.get(), engine::kMaxItemBytes), tail.size());
  blob->finish();
  EXPECT_EQ(blob->size(), head.size() + tail.size());
  store_->mail().syncNewBlobs();
  const int64_t content = store_->write([&] {
    int64_t id = store_->mail().addContent({alice, "alice", "big", 1});
    store_->mail().addBlobItem(id, 0, 6, "PO_FILE", "big.bin", *blob);
    store_->mail().deliver(alice, Place::kLog, id, false);
    return id;
  });
  blob->keep();
  blob.reset();

  auto items = store_->mail().items(content);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].size, head.size() + tail.size());
  auto reader = connect();
  std::unique_ptr<store::ContentSource> bytes;
  reader->read([&] { bytes = reader->mail().openItem(content, items[0]); });
  ASSERT_TRUE(bytes);
  // The source stays readable when its message goes meanwhile.
  store_->write([&] {
    store_->mail().remove(alice, store_->mail().listMessages(alice, Place::kLog, 0, 0, 1, 1)[0].id);
  });
  store_->sweepReleased();
  std::string back;
  std::string chunk(1 << 20, '\0');
  for (uint64_t at = 0;;) {
    size_t n = bytes->read(at, chunk.data(), chunk.size());
    if (n == 0) break;
    back.append(chunk, 0, n);
    at += n;
  }
  EXPECT_TRUE(back == head + tail) << "read back " << back.size() << " bytes";

  // A blob whose transaction never commits leaves nothing behind.
  {
    auto discarded = store_->mail().newBlob();
    discarded->write(head.data(), head.size());
    discarded->finish();
    store_->mail().syncNewBlobs();
    EXPECT_EQ(failure([&] {
                store_->write([&] {
                  int64_t id = store_->mail().addContent({alice, "alice", "lost", 1});
                  store_->mail().addBlobItem(id, 0, 6, "PO_FILE", "lost.bin", *discarded);
                  throw EngineError(Errc::kDiskFull, "as if the disk filled");
                });
              }),
              Errc::kDiskFull);
  }
  expectConsistent(*store_);
}

TEST_P(StoreContract, ASoleLockIsHeldByOneConnectionUntilItGoes) {
  auto other = connect();
  EXPECT_TRUE(store_->holdSoleLock("relayd"));
  EXPECT_TRUE(store_->soleLocksHeld());
  EXPECT_FALSE(other->holdSoleLock("relayd")) << "held by another connection";
  EXPECT_TRUE(other->holdSoleLock("other")) << "another name is another lock";
  auto third = connect();
  EXPECT_FALSE(third->holdSoleLock("other"));
  store_.reset();
  EXPECT_TRUE(third->holdSoleLock("relayd")) << "its connection gone, the lock is free";
  // A lock of one post office leaves another's alone.
  auto elsewhere = GetParam().make();
  EXPECT_TRUE(store::open(store::locate(elsewhere->path()))->holdSoleLock("relayd"));
}

TEST_P(StoreContract, TheChangeMarkMovesWithEveryCommit) {
  auto other = connect();
  // Once a connection has read, marks taken while nothing happens match.
  store_->directory().findByName("admin");
  engine::ChangeMark before = store_->changeMark();
  EXPECT_TRUE(before.matches(store_->changeMark()));
  addEntry(*other, "elsewhere");
  engine::ChangeMark afterOther = store_->changeMark();
  EXPECT_FALSE(before.matches(afterOther)) << "a commit by another connection";
  addEntry(*store_, "here");
  EXPECT_FALSE(afterOther.matches(store_->changeMark())) << "a commit by this connection";
  EXPECT_FALSE(engine::ChangeMark{}.matches(engine::ChangeMark{})) << "an unknown mark";
}

TEST_P(StoreContract, ARecentMarkHoldsOnlyWhileItIsRecentAndThisConnectionWroteNothing) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  auto other = connect();
  store_->directory().findByName("admin");
  const engine::ChangeMark taken = store_->changeMark();
  // Reading ends no writing transaction: the mark taken holds.
  store_->read([&] { store_->directory().findByName("admin"); });
  EXPECT_TRUE(taken.matches(store_->recentChangeMark(hours(1))));
  addEntry(*other, "elsewhere");
  // Another connection's commit: seen at once by a mark no older than
  // nothing; a backend whose mark is a query may answer the one taken.
  std::this_thread::sleep_for(milliseconds(2));
  EXPECT_FALSE(taken.matches(store_->recentChangeMark(milliseconds(0))));
  const engine::ChangeMark fresh = store_->changeMark();
  addEntry(*store_, "here");
  EXPECT_FALSE(fresh.matches(store_->recentChangeMark(hours(1)))) << "a commit of its own";
}

TEST_P(StoreContract, ARecentDirectoryMarkHoldsOnlyWhileItIsRecentAndThisConnectionWroteNothing) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  auto other = connect();
  const int64_t sender = addEntry(*store_, "sender");
  const engine::ChangeMark taken = store_->directoryMark();
  EXPECT_TRUE(taken.matches(store_->recentDirectoryMark(hours(1))));
  addEntry(*other, "elsewhere");
  std::this_thread::sleep_for(milliseconds(2));
  EXPECT_FALSE(taken.matches(store_->recentDirectoryMark(milliseconds(0))))
      << "another connection's change, once the mark is older than asked";
  // Mail of its own leaves the directory alone.
  const engine::ChangeMark fresh = store_->directoryMark();
  send(*store_, sender, {sender}, "mail");
  EXPECT_TRUE(fresh.matches(store_->recentDirectoryMark(hours(1))));
  addEntry(*store_, "here");
  EXPECT_FALSE(fresh.matches(store_->recentDirectoryMark(hours(1)))) << "a change of its own";
}

TEST_P(StoreContract, TheDirectoryMarkMovesWithEveryChangeOfTheDirectory) {
  auto other = connect();
  const int64_t sender = addEntry(*store_, "sender");
  const int64_t owner = addEntry(*store_, "owner");
  store_->directory().findByName("admin");
  // Each step changes the directory or the lists, or may have: the mark
  // taken before it no longer matches.
  const std::function<void()> steps[] = {
      [&] { addEntry(*store_, "here"); },
      [&] { store_->write([&] { store_->directory().remove(owner); }); },
      [&] { store_->write([&] { store_->lists().create(engine::kPublicListOwner, "team"); }); },
      [&] { store_->write([&] { store_->lists().create(sender, "mine"); }); },
      [&] { addEntry(*other, "elsewhere"); },
      [&] {
        // Taken back: what was read of it inside the transaction is gone.
        failure([&] {
          store_->write([&] {
            addEntry(*store_, "undone");
            throw EngineError(Errc::kBadParam, "changed my mind");
          });
        });
      },
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const engine::ChangeMark before = store_->directoryMark();
    EXPECT_TRUE(before.matches(store_->directoryMark())) << "step " << i;
    steps[i]();
    EXPECT_FALSE(before.matches(store_->directoryMark())) << "step " << i;
  }
  // Mail sent through another connection leaves the directory alone: on
  // SQLite its commit moves the mark all the same (the stamp of the file
  // tells no more); PostgreSQL counts the directory's own changes, so what
  // a session found of it holds while other hosts send.
  const engine::ChangeMark before = store_->directoryMark();
  send(*other, sender, {sender}, "from another connection");
  EXPECT_EQ(before.matches(store_->directoryMark()), std::string(GetParam().name) == "postgresql");
}

TEST_P(StoreContract, RemovingAnEntryTakesWhatOnlyItHeld) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t bob = addEntry(*store_, "bob");
  const int64_t list = store_->write([&] {
    int64_t id = store_->lists().create(0, "team");
    store_->lists().addMember(id, "bob", bob, 0);
    store_->lists().addMember(id, "alice", alice, 0);
    int64_t own = store_->lists().create(bob, "mine");
    store_->lists().addMember(own, "alice", alice, 0);
    return id;
  });
  send(*store_, alice, {bob}, "to bob");
  store_->write([&] {
    store_->mail().moveToFolder(bob, inbox(*store_, bob)[0].id,
                                store_->mail().makeFolder(bob, "Kept"));
  });
  store_->write([&] {
    store_->lists().removeOwnedBy(bob);
    store_->directory().remove(bob);
  });
  store_->sweepReleased();
  EXPECT_FALSE(store_->directory().exists(bob));
  auto members = store_->lists().memberPage(list, nullptr, 0, 10);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "alice");
  EXPECT_FALSE(store_->lists().findByName(bob, "mine"));
  EXPECT_EQ(store_->mail().listFolders(bob, 0, 10).size(), 0u);
  // Alice's log still holds the content.
  auto log = store_->mail().listMessages(alice, Place::kLog, 0, 0, 10, 10);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].subject, "to bob");
  expectConsistent(*store_);
}

TEST_P(StoreContract, TheQueueListsOldestFirstAndOutlivesItsEntry) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t gate = addEntry(*store_, "gate", 259);
  const int64_t later = send(*store_, alice, {}, "later");
  const int64_t sooner = send(*store_, alice, {}, "sooner");
  store_->write([&] {
    store_->queue().add(gate, "smtp:b@example.org", later, 200);
    store_->queue().add(gate, "smtp:a@example.org", sooner, 100);
  });
  auto queue = store_->queue().list();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].subject, "sooner");
  EXPECT_EQ(queue[0].address, "smtp:a@example.org");
  EXPECT_EQ(queue[0].recipient, "gate");
  EXPECT_FALSE(queue[0].entryRemoved);
  EXPECT_EQ(queue[1].queuedAt, 200);

  // The entry leaves; its mail stays queued, under its name, with its content.
  store_->write([&] { store_->directory().remove(gate); });
  store_->write([&] {
    for (const ListedMessage& logged :
         store_->mail().listMessages(alice, Place::kLog, 0, 0, 9, 9)) {
      store_->mail().remove(alice, logged.id);
    }
  });
  store_->sweepReleased();
  queue = store_->queue().list();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].recipient, "gate");
  EXPECT_TRUE(queue[0].entryRemoved);
  EXPECT_EQ(queue[0].subject, "sooner") << "the queued mail still holds its content";
  expectConsistent(*store_);
}

TEST_P(StoreContract, TheRelaysStateOfAQueuedMessageIsKeptPerRecipient) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t gate = addEntry(*store_, "gate", 259);
  const int64_t first = send(*store_, alice, {}, "first");
  const int64_t second = send(*store_, alice, {}, "second");
  EXPECT_EQ(store_->read([&] { return store_->queue().nextAttempt(); }), std::nullopt);
  store_->write([&] {
    store_->queue().add(gate, "smtp:b@example.org", second, 100);
    store_->queue().add(gate, "smtp:a@example.org", first, 200);
    store_->queue().add(gate, "smtp:c@example.org", first, 200);
  });
  auto queue = store_->read([&] { return store_->queue().list(); });
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].contentId, second);
  EXPECT_EQ(queue[0].senderId, alice);
  EXPECT_EQ(queue[0].attempts, 0);
  EXPECT_EQ(queue[0].nextAttemptAt, 0) << "due at once";
  EXPECT_EQ(queue[0].lastError, "");
  // Due by content, then id: the recipients of one message come together.
  auto due = store_->read([&] { return store_->queue().due(50); });
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].contentId, first);
  EXPECT_EQ(due[1].contentId, first);
  EXPECT_LT(due[0].id, due[1].id);
  EXPECT_EQ(due[2].contentId, second);
  const int64_t a = due[0].id, c = due[1].id, b = due[2].id;

  store_->write([&] {
    EXPECT_TRUE(store_->queue().defer(a, 300, 900, "451 4.3.0 later"));
    EXPECT_TRUE(store_->queue().defer(a, 950, 2000, "452 4.2.2 full"));
    EXPECT_TRUE(store_->queue().defer(b, 300, 600, "421 busy"));
  });
  auto other = connect();
  queue = other->read([&] { return other->queue().list(); });
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].id, b);
  EXPECT_EQ(queue[1].id, a);
  EXPECT_EQ(queue[1].attempts, 2);
  EXPECT_EQ(queue[1].lastAttemptAt, 950);
  EXPECT_EQ(queue[1].nextAttemptAt, 2000);
  EXPECT_EQ(queue[1].lastError, "452 4.2.2 full");
  EXPECT_EQ(queue[1].queuedAt, 200) << "its expiry still counts from its queueing";
  EXPECT_EQ(other->read([&] { return other->queue().nextAttempt(); }), std::optional<int64_t>(0));
  due = other->read([&] { return other->queue().due(600); });
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, c);
  EXPECT_EQ(due[1].id, b);

  store_->write([&] {
    EXPECT_TRUE(store_->queue().remove(c));
    EXPECT_FALSE(store_->queue().remove(c)) << "gone already";
    EXPECT_FALSE(store_->queue().defer(c, 1, 2, "x"));
  });
  EXPECT_EQ(other->read([&] { return other->queue().nextAttempt(); }), std::optional<int64_t>(600));
  store_->write([&] {
    EXPECT_TRUE(store_->queue().remove(a));
    EXPECT_TRUE(store_->queue().remove(b));
    for (const ListedMessage& logged :
         store_->mail().listMessages(alice, Place::kLog, 0, 0, 9, 9)) {
      store_->mail().remove(alice, logged.id);
    }
  });
  EXPECT_EQ(other->read([&] { return other->queue().nextAttempt(); }), std::nullopt);
  store_->sweepReleased();
  EXPECT_FALSE(store_->read([&] { return store_->mail().header(first).subject == "first"; }))
      << "the content went with its last holder";
  expectConsistent(*store_);
}

TEST_P(StoreContract, ModseqsRiseWithEveryChangeOfAPlaceWhicheverPathWritesIt) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t bob = addEntry(*store_, "bob");
  const engine::PlaceKey inbox{alice, Place::kInbox, 0};
  auto other = connect();
  auto state = [&](const engine::PlaceKey& place) {
    return other->read([&] {
      return std::make_pair(other->imap().highestModseq(place), other->imap().rows(place));
    });
  };
  EXPECT_TRUE(other->read([&] { return other->imap().keepsModseqs(); }));
  EXPECT_EQ(state(inbox).first, 1u) << "a new place";
  EXPECT_EQ(other->read([&] { return other->imap().lastId(inbox); }), 0);

  const engine::StandardForm form{"<1.a@example.org>", "", "", 300};
  store_->write([&] {
    const int64_t content = store_->mail().addContent({bob, "bob", "formed", 6}, form);
    store_->mail().deliver(alice, Place::kInbox, content, true);
  });
  for (int i = 0; i < 2; ++i) send(*store_, bob, {alice}, "m" + std::to_string(i));
  auto [highest, rows] = state(inbox);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(highest, 4u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].modseq, i + 2);
  EXPECT_EQ(other->read([&] { return other->imap().totalSize(inbox); }), 300u);
  EXPECT_EQ(other->read([&] { return other->imap().lastId(inbox); }), rows[2].id);
  EXPECT_EQ(state({bob, Place::kLog, 0}).first, 3u) << "each place counts its own";

  // A snapshot, then changes by the IMAP view and by the commands' paths.
  const int64_t snapshotId = rows[2].id;
  const uint64_t snapshotModseq = highest;
  store_->write([&] {
    engine::UidRow flagged = rows[0];
    flagged.flags |= 1;
    EXPECT_TRUE(store_->imap().setFlags(alice, rows[0].id, flagged, "$Work"));
    EXPECT_TRUE(store_->imap().setFlags(alice, rows[0].id, flagged, "$Work")) << "no change";
    EXPECT_TRUE(store_->mail().markRead(alice, rows[1].id));
  });
  send(*store_, bob, {alice}, "m2");
  std::tie(highest, rows) = state(inbox);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(highest, 7u);
  EXPECT_EQ(rows[0].modseq, 5u);
  EXPECT_EQ(rows[1].modseq, 6u);
  EXPECT_EQ(rows[2].modseq, 4u);
  EXPECT_EQ(rows[3].modseq, 7u);
  auto changed =
      other->read([&] { return other->imap().changedRows(inbox, snapshotId, snapshotModseq); });
  EXPECT_EQ(changed, (std::vector<engine::UidRow>{rows[0], rows[1], rows[3]}));
  EXPECT_TRUE(other->read([&] { return other->imap().changedRows(inbox, rows[3].id, 7); }).empty());

  // Rows leave: removed, moved by the view and by the commands; a copy arrives.
  int64_t folder = 0;
  store_->write([&] {
    folder = store_->mail().makeFolder(alice, "Kept");
    EXPECT_TRUE(store_->mail().remove(alice, rows[2].id));
    EXPECT_TRUE(store_->imap().move(alice, rows[0].id, {alice, Place::kFolder, folder}));
    EXPECT_TRUE(store_->mail().moveToFolder(alice, rows[1].id, folder));
    EXPECT_TRUE(store_->imap().copy(alice, rows[3].id, {alice, Place::kFolder, folder}));
  });
  const engine::PlaceKey kept{alice, Place::kFolder, folder};
  const auto [inboxHighest, left] = state(inbox);
  EXPECT_EQ(inboxHighest, 10u);
  EXPECT_EQ(left, (std::vector<engine::UidRow>{rows[3]})) << "what stays is unchanged";
  using Uids = std::vector<uint32_t>;
  EXPECT_EQ(other->read([&] { return other->imap().vanished(inbox, 7); }),
            (Uids{rows[0].uid, rows[1].uid, rows[2].uid}));
  EXPECT_EQ(other->read([&] { return other->imap().vanished(inbox, 9); }), (Uids{rows[1].uid}));
  EXPECT_TRUE(other->read([&] { return other->imap().vanished(inbox, 10); }).empty());
  const auto [keptHighest, keptRows] = state(kept);
  // A row moved in rises above the value it had in the inbox (5 and 6).
  EXPECT_EQ(keptHighest, 8u);
  ASSERT_EQ(keptRows.size(), 3u);
  for (size_t i = 0; i < keptRows.size(); ++i) EXPECT_EQ(keptRows[i].modseq, i + 6);
  EXPECT_EQ(other->read([&] { return other->imap().changedRows(kept, keptRows[2].id, 6); }),
            (std::vector<engine::UidRow>{keptRows[1]}))
      << "a row moved in counts as changed";

  // A folder removed takes its counter and its vanished UIDs; so does an entry.
  store_->write([&] { store_->imap().removeFolder(alice, folder); });
  EXPECT_EQ(state(kept).first, 1u);
  EXPECT_TRUE(other->read([&] { return other->imap().vanished(kept, 0); }).empty());
  store_->write([&] { store_->directory().remove(alice); });
  EXPECT_EQ(state(inbox).first, 1u);
  EXPECT_TRUE(other->read([&] { return other->imap().vanished(inbox, 0); }).empty());
  expectConsistent(*other);
}

// A place keeps the UIDs that left it within the span of modseqs the
// setting names, whichever path removes them: each removal forgets those
// further back and raises the place's floor to the highest it forgot;
// what left since the floor is known exactly, the highest modseq does not
// move, and the floor goes with its entry.
TEST_P(StoreContract, APlaceKeepsTheUidsThatLeftItWithinTheSpanAboveItsFloor) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t bob = addEntry(*store_, "bob");
  const engine::PlaceKey inbox{alice, Place::kInbox, 0};
  store_->write([&] { store_->directory().setSetting(store::kVanishedSpanSetting, "3"); });
  for (int i = 0; i < 6; ++i) send(*store_, bob, {alice}, "m" + std::to_string(i));
  auto other = connect();
  using Uids = std::vector<uint32_t>;
  const auto look = [&] {
    return other->read([&] {
      return std::make_tuple(other->imap().vanished(inbox, 0), other->imap().vanishedFloor(inbox),
                             other->imap().highestModseq(inbox));
    });
  };
  const auto rows = other->read([&] { return other->imap().rows(inbox); });  // modseqs 2 to 7
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(look(), std::make_tuple(Uids{}, uint64_t{0}, uint64_t{7}));
  // Four leave, one a transaction (modseqs 8 to 11), the last moved away.
  int64_t folder = 0;
  for (int i = 0; i < 4; ++i) {
    store_->write([&] {
      if (i < 3) {
        EXPECT_TRUE(store_->mail().remove(alice, rows[i].id));
      } else {
        folder = store_->mail().makeFolder(alice, "Kept");
        EXPECT_TRUE(store_->imap().move(alice, rows[i].id, {alice, Place::kFolder, folder}));
      }
    });
  }
  EXPECT_EQ(look(), std::make_tuple(Uids{rows[1].uid, rows[2].uid, rows[3].uid}, uint64_t{8},
                                    uint64_t{11}));
  EXPECT_EQ(other->read([&] { return other->imap().vanished(inbox, 8); }),
            (Uids{rows[1].uid, rows[2].uid, rows[3].uid}))
      << "exact from the floor up";
  // A change of flags counts in the span too (12); the next removal (13)
  // forgets what left at 10 or before.
  store_->write([&] { EXPECT_TRUE(store_->mail().markRead(alice, rows[4].id)); });
  store_->write([&] { EXPECT_TRUE(store_->mail().remove(alice, rows[4].id)); });
  EXPECT_EQ(look(), std::make_tuple(Uids{rows[3].uid, rows[4].uid}, uint64_t{10}, uint64_t{13}));
  // A setting that is no span leaves the default, which forgets nothing here.
  store_->write([&] { store_->directory().setSetting(store::kVanishedSpanSetting, "0"); });
  store_->write([&] { EXPECT_TRUE(store_->mail().remove(alice, rows[5].id)); });
  EXPECT_EQ(look(), std::make_tuple(Uids{rows[3].uid, rows[4].uid, rows[5].uid}, uint64_t{10},
                                    uint64_t{14}));
  store_->write([&] { store_->directory().remove(alice); });
  EXPECT_EQ(look(), std::make_tuple(Uids{}, uint64_t{0}, uint64_t{1}));
  expectConsistent(*other);
}

// "local-part holder kind" of each address.
std::vector<std::string> shown(const std::vector<engine::LocalAddress>& addresses) {
  std::vector<std::string> out;
  for (const engine::LocalAddress& address : addresses) {
    out.push_back(address.localPart + " " + address.holderName +
                  (address.kind == engine::AddressKind::kPrimary ? "" : " alias"));
  }
  return out;
}

TEST_P(StoreContract, LocalPartsAreUniqueLetterCaseAsideAndListInThatOrder) {
  using engine::AddressKind;
  store::AddressStore& addresses = store_->addresses();
  const int64_t jane = addEntry(*store_, "Jane");
  const int64_t team = store_->write([&] { return store_->lists().create(0, "Team"); });
  const int64_t first = store_->write([&] {
    return addresses.add({jane, 0}, "Jane.Doe", AddressKind::kPrimary);
  });
  store_->write([&] {
    addresses.add({jane, 0}, "jd", AddressKind::kAlias);
    addresses.add({0, team}, "team", AddressKind::kPrimary);
    addresses.add({0, team}, "B-Team", AddressKind::kAlias);
  });
  EXPECT_EQ(failure([&] {
              store_->write([&] { addresses.add({0, team}, "JANE.doe", AddressKind::kAlias); });
            }),
            Errc::kNameAlreadyPresent);
  EXPECT_EQ(failure([&] {
              store_->write([&] { addresses.add({jane, 0}, "other", AddressKind::kPrimary); });
            }),
            Errc::kNameAlreadyPresent)
      << "a second primary address";
  EXPECT_EQ(failure([&] { store_->write([&] { addresses.setLocalPart(first, "TEAM"); }); }),
            Errc::kNameAlreadyPresent);

  auto other = connect();
  auto found = other->addresses().find("JANE.DOE");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, first);
  EXPECT_EQ(found->localPart, "Jane.Doe") << "as it was set";
  EXPECT_EQ(found->holder.entryId, jane);
  EXPECT_EQ(found->holder.listId, 0);
  EXPECT_EQ(found->kind, AddressKind::kPrimary);
  EXPECT_EQ(shown(other->addresses().ofHolder({jane, 0})),
            (std::vector<std::string>{"Jane.Doe Jane", "jd Jane alias"}));
  EXPECT_EQ(shown(other->addresses().ofHolder({0, team})),
            (std::vector<std::string>{"team Team", "B-Team Team alias"}));
  // In order of local part, case aside; paged after the last one seen. The
  // post office's administrator has an address of its own.
  std::vector<std::string> listed;
  std::string after;
  for (auto page = other->addresses().page(nullptr, 2); !page.empty();
       page = other->addresses().page(&after, 2)) {
    for (const auto& line : shown(page)) listed.push_back(line);
    after = page.back().localPart;
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"admin admin", "B-Team Team alias", "Jane.Doe Jane",
                                              "jd Jane alias", "team Team"}));

  store_->write([&] { addresses.setLocalPart(first, "jane.doe"); });  // its own, recased
  EXPECT_EQ(other->addresses().find("Jane.Doe")->localPart, "jane.doe");
  store_->write([&] { addresses.remove(first); });
  EXPECT_FALSE(other->addresses().find("jane.doe"));
  expectConsistent(*store_);
}

TEST_P(StoreContract, AddressesGoWithTheirHolderAndTheDomainIsASetting) {
  using engine::AddressKind;
  const int64_t jane = addEntry(*store_, "Jane");
  const int64_t team = store_->write([&] { return store_->lists().create(0, "Team"); });
  store_->write([&] {
    store_->addresses().add({jane, 0}, "jane", AddressKind::kPrimary);
    store_->addresses().add({jane, 0}, "jd", AddressKind::kAlias);
    store_->addresses().add({0, team}, "team", AddressKind::kPrimary);
  });
  store_->write([&] {
    store_->directory().remove(jane);
    store_->lists().remove(team);
  });
  EXPECT_EQ(shown(store_->addresses().page(nullptr, 10)), std::vector<std::string>{"admin admin"});
  EXPECT_TRUE(store_->addresses().ofHolder({jane, 0}).empty());

  auto other = connect();
  store_->write([&] { store_->directory().setMailDomain("example.org"); });
  EXPECT_EQ(other->directory().mailDomain(), "example.org");
  EXPECT_EQ(failure([&] {
              store_->write([&] {
                store_->directory().setMailDomain("example.net");
                throw EngineError(Errc::kDiskFull);
              });
            }),
            Errc::kDiskFull);
  EXPECT_EQ(other->directory().mailDomain(), "example.org");
}

TEST_P(StoreContract, AStandardFormIsSetOnceKeptAndListedUntilGiven) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t bob = addEntry(*store_, "bob");
  const int64_t first = send(*store_, alice, {bob}, "one");
  const int64_t second = send(*store_, alice, {bob}, "two");
  EXPECT_EQ(store_->mail().contentsWithoutStandardForm(10), (std::vector<int64_t>{first, second}));
  EXPECT_EQ(store_->mail().contentsWithoutStandardForm(1), std::vector<int64_t>{first});
  EXPECT_FALSE(store_->mail().standardForm(first));

  // Bytes of any value, a zero byte included, come back as they were set.
  const engine::StandardForm form{"<1.a@example.org>", "<0.a@example.org>",
                                  std::string("\x01skel\0eton", 10), 4242};
  EXPECT_TRUE(store_->write([&] { return store_->mail().setStandardForm(first, form); }));
  EXPECT_FALSE(store_->write([&] { return store_->mail().setStandardForm(999, form); }))
      << "no such content";
  EXPECT_EQ(failure([&] { store_->write([&] { store_->mail().setStandardForm(first, form); }); }),
            Errc::kDatabaseInaccessible)
      << "a standard form never changes";

  auto other = connect();
  auto read = other->mail().standardForm(first);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->messageId, form.messageId);
  EXPECT_EQ(read->references, form.references);
  EXPECT_EQ(read->skeleton, form.skeleton);
  EXPECT_EQ(read->size, form.size);
  const ContentHeader header = other->mail().header(first);
  EXPECT_EQ(header.messageId, form.messageId);
  EXPECT_EQ(header.references, form.references);
  EXPECT_EQ(header.standardSize, 4242u);
  EXPECT_EQ(other->mail().contentsWithoutStandardForm(10), std::vector<int64_t>{second});
  auto forms = other->mail().standardForms(0, 10);
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0].contentId, first);
  EXPECT_TRUE(forms[0].form && forms[0].form->skeleton == form.skeleton);
  EXPECT_EQ(forms[1].contentId, second);
  EXPECT_FALSE(forms[1].form);
  EXPECT_EQ(other->mail().standardForms(first, 10).size(), 1u) << "pages after an id";

  // The answered flag is the mailbox row's, not the content's.
  const int64_t bobsCopy = inbox(*store_, bob)[0].id;
  EXPECT_FALSE(store_->mail().findMessage(bob, bobsCopy)->answered);
  EXPECT_FALSE(store_->write([&] { return store_->mail().markAnswered(alice, bobsCopy); }))
      << "another owner's message";
  EXPECT_TRUE(store_->write([&] { return store_->mail().markAnswered(bob, bobsCopy); }));
  EXPECT_TRUE(other->mail().findMessage(bob, bobsCopy)->answered);
  const int64_t alicesCopy = store_->mail().listMessages(alice, Place::kLog, 0, 0, 1, 1)[0].id;
  EXPECT_FALSE(other->mail().findMessage(alice, alicesCopy)->answered);

  // The post office's id: made with it, a dot-atom, the same on every connection.
  const std::string id = store_->directory().postOfficeId();
  EXPECT_GE(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_EQ(other->directory().postOfficeId(), id);
  expectConsistent(*store_);
}

TEST_P(StoreContract, AContentAddedWithItsStandardFormKeepsItAndIsNeverListedAsWithout) {
  const int64_t alice = addEntry(*store_, "alice");
  const engine::StandardForm form{"<2.a@example.org>", "", std::string("sk\0el", 5), 77};
  const int64_t without = store_->write([&] {
    return store_->mail().addContent({alice, "alice", "plain", 5});
  });
  const int64_t with = store_->write([&] {
    return store_->mail().addContent({alice, "alice", "formed", 6}, form);
  });
  EXPECT_EQ(failure([&] { store_->write([&] { store_->mail().setStandardForm(with, form); }); }),
            Errc::kDatabaseInaccessible)
      << "the form given with the content is set once";

  auto other = connect();
  EXPECT_EQ(other->mail().contentsWithoutStandardForm(10), std::vector<int64_t>{without});
  auto read = other->mail().standardForm(with);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->messageId, form.messageId);
  EXPECT_EQ(read->references, "");
  EXPECT_EQ(read->skeleton, form.skeleton);
  EXPECT_EQ(read->size, 77u);
  const ContentHeader header = other->mail().header(with);
  EXPECT_EQ(header.subject, "formed");
  EXPECT_EQ(header.sentAt, 6);
  EXPECT_EQ(header.messageId, form.messageId);
  EXPECT_EQ(header.standardSize, 77u);
}

// What FETCH's summaries read of a row: the same by id and by a walk over
// ids, for the place's rows only, with and without a standard form.
TEST_P(StoreContract, SummaryRowsAreThoseOfThePlaceByIdOrByAWalk) {
  const int64_t alice = addEntry(*store_, "alice");
  const int64_t bob = addEntry(*store_, "bob");
  const engine::StandardForm form{"<9.a@example.org>", "", std::string("sk\0el", 5), 77};
  const int64_t formed = store_->write([&] {
    const int64_t content = store_->mail().addContent({bob, "bob", "formed", 6}, form);
    store_->mail().deliver(alice, Place::kInbox, content, true);
    store_->mail().deliver(bob, Place::kLog, content, false);
    return content;
  });
  const int64_t plain = send(*store_, bob, {alice}, "plain");
  const engine::PlaceKey inbox{alice, Place::kInbox, 0};
  auto other = connect();
  other->read([&] {
    const std::vector<engine::UidRow> rows = other->imap().rows(inbox);
    ASSERT_EQ(rows.size(), 2u);
    const auto walked = other->imap().summaryRows(inbox, 0, rows.back().id + 100);
    ASSERT_EQ(walked.size(), 2u) << "the log's rows are not the inbox's";
    for (size_t i = 0; i < rows.size(); ++i) {
      auto one = other->imap().summaryRow(inbox, rows[i].id);
      ASSERT_TRUE(one);
      EXPECT_EQ(one->id, rows[i].id);
      EXPECT_EQ(one->uid, rows[i].uid);
      EXPECT_EQ(walked[i].id, one->id);
      EXPECT_EQ(walked[i].contentId, one->contentId);
      EXPECT_EQ(walked[i].skeleton, one->skeleton);
    }
    auto withForm = other->imap().summaryRow(inbox, rows[0].id);
    EXPECT_EQ(withForm->contentId, formed);
    EXPECT_TRUE(withForm->hasForm);
    EXPECT_FALSE(withForm->takenIn);
    EXPECT_EQ(withForm->sentAt, 6);
    EXPECT_EQ(withForm->standardSize, 77u);
    EXPECT_EQ(withForm->skeleton, form.skeleton);
    EXPECT_EQ(withForm->messageId, form.messageId);
    auto without = other->imap().summaryRow(inbox, rows[1].id);
    EXPECT_EQ(without->contentId, plain);
    EXPECT_FALSE(without->hasForm);
    EXPECT_EQ(walked.back().sentAt, 1700000000);
    EXPECT_FALSE(other->imap().summaryRow({bob, Place::kInbox, 0}, rows[0].id)) << "not bob's";
    EXPECT_TRUE(other->imap().summaryRows(inbox, rows.back().id + 1, rows.back().id + 100).empty());
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::ValuesIn(testing::backendsUnderTest()),
                         testing::BackendName());

// --- The retry rule (store/Retry.h), backend-free ---------------------------

TEST(RetryRule, AConflictIsRunAgainAndOtherFailuresAreNot) {
  int tries = 0;
  auto conflictTwice = [&] {
    if (++tries < 3) throw store::Conflict("serialization failure");
    return 42;
  };
  EXPECT_EQ(store::retryOnConflict(std::chrono::milliseconds(10000), conflictTwice), 42);
  EXPECT_EQ(tries, 3);

  tries = 0;
  EXPECT_THROW(store::retryOnConflict(std::chrono::milliseconds(0),
                                      [&] {
                                        ++tries;
                                        throw store::Conflict("again");
                                      }),
               store::Conflict);
  EXPECT_EQ(tries, 1) << "no time left: the conflict goes to the caller";

  tries = 0;
  EXPECT_THROW(store::retryOnConflict(std::chrono::milliseconds(10000),
                                      [&] {
                                        ++tries;
                                        throw EngineError(Errc::kDiskFull, "full");
                                      }),
               EngineError);
  EXPECT_EQ(tries, 1);
  // A conflict that runs out is a lock that could not be had.
  EXPECT_EQ(failure([] {
              store::retryOnConflict(std::chrono::milliseconds(0),
                                     [] { throw store::Conflict("x"); });
            }),
            Errc::kDatabaseLocked);
}

}  // namespace
}  // namespace postrix
