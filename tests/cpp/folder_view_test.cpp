// The IMAP view of a mailbox through the engine's API: mail clients'
// sign-in, folder names and their mapping, LIST, UIDs and UIDVALIDITYs as
// the two views change the mailbox, snapshots and what changed since,
// STORE, EXPUNGE, COPY and MOVE, and FETCH's facts and reads, each checked
// against what the 27 commands' view (Mailbox) shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "message/Intake.h"
#include "message/Streams.h"
#include "postoffice/engine/Engine.h"
#include "postoffice/store/DirectoryStore.h"
#include "postoffice/store/ImapStore.h"
#include "postoffice/store/Store.h"
#include "tests/support/TempPostOffice.h"

namespace postrix {
namespace {

using engine::Addresses;
using engine::Directory;
using engine::Draft;
using engine::EngineError;
using engine::Errc;
using engine::FolderEntry;
using engine::FolderRef;
using engine::FolderView;
using engine::Mailbox;
using engine::Place;
using engine::PostOffice;
using engine::Session;
using engine::UidSet;
using testing::TempPostOffice;

Errc errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& error) {
    return error.code();
  }
  ADD_FAILURE() << "no error";
  return Errc::kBadParam;
}

std::vector<uint32_t> uidsOf(const std::vector<FolderEntry>& entries) {
  std::vector<uint32_t> uids;
  for (const FolderEntry& e : entries) uids.push_back(e.uid);
  return uids;
}

class FolderViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine::initialize());
    postOffice = PostOffice::open(po.pathText());
    Addresses(*postOffice).setDomain("example.org");
    po.addUser("alice", "alicepw");
    po.addUser("bob", "bobpw");
    alice = std::make_unique<Session>(Session::signOn(*postOffice, "alice", "alicepw"));
    bob = std::make_unique<Session>(Session::signOn(*postOffice, "bob", "bobpw"));
  }

  // Sends a message from one session to name; answers the log copy's id.
  int64_t send(Session& from, const std::string& to, const std::string& subject,
               const std::string& text = "Hello\n",
               const std::vector<std::pair<std::string, std::string>>& files = {}) {
    Draft draft(from);
    draft.addRecipient(to);
    draft.setSubject(subject);
    draft.addItem(62, "PO_TEXT", "", text);
    for (const auto& [name, bytes] : files) draft.addItem(6, "", name, bytes);
    return draft.send();
  }

  // Sends a message from bob to alice; answers the id of alice's copy.
  int64_t delivered(const std::string& subject) {
    send(*bob, "alice", subject);
    return idsOf(*alice, Place::kInbox).back();
  }

  std::vector<int64_t> idsOf(Session& session, Place place, int64_t folder = 0) {
    std::vector<int64_t> ids;
    for (const auto& m : Mailbox(session).list(place, folder, 0, 1000, 10)) ids.push_back(m.id);
    return ids;
  }

  FolderRef ref(FolderView& view, const std::string& name) {
    auto found = view.find(name);
    EXPECT_TRUE(found) << name;
    return found.value_or(FolderRef{});
  }

  TempPostOffice po;
  std::unique_ptr<PostOffice> postOffice;
  std::unique_ptr<Session> alice;
  std::unique_ptr<Session> bob;
};

// --- Signing in -------------------------------------------------------------

TEST_F(FolderViewTest, MailClientsSignInByNameOrAddressAndEveryRefusalLooksAlike) {
  Addresses(*postOffice).addAlias("alice", "ally");
  po.addEntry("remote", 273);
  struct Case {
    const char* login;
    const char* password;
    bool signsIn;
  } cases[] = {
      {"alice", "alicepw", true},
      {"ALICE", "alicepw", true},
      {"alice@example.org", "alicepw", true},
      {"Ally@EXAMPLE.org", "alicepw", true},
      {"alice", "wrong", false},
      {"alice@elsewhere.org", "alicepw", false},
      {"nobody", "alicepw", false},
      {"remote", "", false},
      {"admin", "adminpw", false},  // the administrator has no mailbox
  };
  for (const Case& c : cases) {
    if (c.signsIn) {
      EXPECT_EQ(engine::signInMailUser(*postOffice, c.login, c.password).userId(), alice->userId())
          << c.login;
    } else {
      EXPECT_EQ(errorOf([&] { engine::signInMailUser(*postOffice, c.login, c.password); }),
                Errc::kIncorrectPassword)
          << c.login;
    }
  }
}

TEST_F(FolderViewTest, APasswordFromTheWireMatchesTheFormTheCommandsHashed) {
  // Tcl 8.6 hands a NUL over as C0 80 and U+1F600 as a surrogate pair.
  po.addUser("carol", std::string("a\xC0\x80"
                                  "b\xED\xA0\xBD\xED\xB8\x80",
                                  10));
  EXPECT_NO_THROW(
      engine::signInMailUser(*postOffice, "carol", std::string("a\0b\xF0\x9F\x98\x80", 7)));
  EXPECT_EQ(errorOf([&] { engine::signInMailUser(*postOffice, "carol", "ab"); }),
            Errc::kIncorrectPassword);
}

// --- Folder names -----------------------------------------------------------

TEST(FolderNames, TheMappingIsReversibleAndShowsWhatImapCannotAsEscapes) {
  struct Case {
    std::string stored;
    std::string imap;
  } cases[] = {
      {"Projects", "Projects"},
      {"Projects/2024", "Projects/2024"},
      {"inbox", "~69nbox"},
      {"INBOX/old", "~49NBOX/old"},
      {"sent", "~73ent"},
      {"Sent items", "Sent items"},
      {"50% off*", "50~25 off~2A"},
      {"a//b", "a~2F/b"},
      {"caf\xE9", "caf~E9"},
      {"~peter", "~peter"},
      {"~2f", "~2f"},
      {"/lead", "~2Flead"},
      {"trail/", "trail~2F"},
      {"tab\there", "tab~09here"},
      {"a~b", "a~b"},
      {"a~41", "a~7E41"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::imapFolderName(c.stored), c.imap) << c.stored;
    EXPECT_EQ(engine::postrixFolderName(c.imap), c.stored) << c.imap;
  }
  EXPECT_EQ(engine::postrixFolderName("Projects/"), "Projects") << "RFC 3501 CREATE";
  for (const char* refused :
       {"", "INBOX", "inbox/x", "Sent", "SENT/x", "a*", "a%", "a//b", "/a", "~41", "bad\xFF"}) {
    EXPECT_EQ(engine::postrixFolderName(refused), std::nullopt) << refused;
  }
}

// --- LIST, CREATE, DELETE, RENAME, SUBSCRIBE, STATUS --------------------------

TEST_F(FolderViewTest, ListShowsInboxSentTheSpecialFoldersAndTheHierarchy) {
  FolderView view(*alice);
  view.create("Work/2024/Q1");
  view.create("Work/2023");
  Mailbox(*alice).moveToFolder(delivered("x"), "inbox");  // a name IMAP cannot show
  view.subscribe("Work/2023");
  std::map<std::string, uint32_t> listed;
  std::vector<std::string> order;
  for (const auto& f : view.folders()) {
    listed[f.name] = f.attributes;
    order.push_back(f.name);
  }
  using namespace engine;
  const std::map<std::string, uint32_t> expected{
      {"INBOX", kFolderHasNoChildren},
      {"Sent", kFolderHasNoChildren | kFolderSent},
      {"Drafts", kFolderHasNoChildren | kFolderDrafts},
      {"Trash", kFolderHasNoChildren | kFolderTrash},
      {"Junk", kFolderHasNoChildren | kFolderJunk},
      {"~69nbox", kFolderHasNoChildren},
      {"Work", kFolderHasChildren | kFolderNoSelect},
      {"Work/2023", kFolderHasNoChildren | kFolderSubscribed},
      {"Work/2024", kFolderHasChildren | kFolderNoSelect},
      {"Work/2024/Q1", kFolderHasNoChildren},
  };
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(order.front(), "INBOX");
  // The special folders are folders of the commands' view too, made once.
  EXPECT_TRUE(Mailbox(*alice).findFolder("Trash"));
  EXPECT_EQ(view.folders().size(), expected.size());
  // A subscription outlives its folder (RFC 3501), and INBOX is one name.
  view.subscribe("Gone");
  view.subscribe("inbox");
  view.unsubscribe("Work/2023");
  EXPECT_EQ(view.subscriptions(), (std::vector<std::string>{"Gone", "INBOX"}));
}

TEST_F(FolderViewTest, CreateDeleteAndRenameRefuseWhatTheyMust) {
  FolderView view(*alice);
  view.create("Plans");
  EXPECT_EQ(errorOf([&] { view.create("plans"); }), Errc::kNameAlreadyPresent);
  EXPECT_EQ(errorOf([&] { view.create("INBOX"); }), Errc::kNameAlreadyPresent);
  EXPECT_EQ(errorOf([&] { view.create("a*"); }), Errc::kBadParam);
  EXPECT_EQ(errorOf([&] { view.create(std::string(64, 'x')); }), Errc::kNameTooLong);
  EXPECT_EQ(errorOf([&] { view.remove("INBOX"); }), Errc::kPermissionDenied);
  EXPECT_EQ(errorOf([&] { view.remove("Sent"); }), Errc::kPermissionDenied);
  EXPECT_EQ(errorOf([&] { view.remove("Nothing"); }), Errc::kNameNotFound);
  EXPECT_EQ(errorOf([&] { view.rename("Nothing", "Else"); }), Errc::kNameNotFound);
  EXPECT_EQ(errorOf([&] { view.rename("Plans", "Sent"); }), Errc::kNameAlreadyPresent);
  EXPECT_EQ(errorOf([&] { view.rename("Sent", "Old"); }), Errc::kPermissionDenied);
  // Another user's folders are not this user's.
  EXPECT_EQ(FolderView(*bob).find("Plans"), std::nullopt);
  EXPECT_NO_THROW(FolderView(*bob).create("Plans"));
}

TEST_F(FolderViewTest, DeleteRemovesTheMessagesAndAFolderMadeAgainHasANewUidValidity) {
  FolderView view(*alice);
  view.create("Old");
  const FolderRef old = ref(view, "Old");
  const int64_t id = delivered("filed");
  Mailbox(*alice).moveToFolder(id, "Old");
  view.remove("Old");
  EXPECT_EQ(errorOf([&] { Mailbox(*alice).open(id); }), Errc::kInvalidMessage);
  EXPECT_EQ(errorOf([&] { view.snapshot(old); }), Errc::kNameNotFound);
  view.create("Old");
  const FolderRef again = ref(view, "Old");
  EXPECT_NE(again.uidValidity, old.uidValidity);
  EXPECT_EQ(view.status("Old").uidNext, 1u);
  EXPECT_EQ(errorOf([&] { view.snapshot(old); }), Errc::kNameNotFound);
}

TEST_F(FolderViewTest, RenameTakesTheFoldersBelowAndRenamingInboxMovesItsMessages) {
  FolderView view(*alice);
  view.create("A/B");
  view.create("A");
  Mailbox(*alice).moveToFolder(delivered("in b"), "A/B");
  const FolderRef b = ref(view, "A/B");
  view.rename("A", "Z");
  EXPECT_EQ(view.find("A/B"), std::nullopt);
  EXPECT_EQ(ref(view, "Z/B"), b) << "UIDs and UIDVALIDITY stay";
  EXPECT_EQ(view.snapshot(b).messages.size(), 1u);

  const int64_t first = delivered("one");
  const int64_t second = delivered("two");
  view.rename("INBOX", "Archive");
  EXPECT_TRUE(idsOf(*alice, Place::kInbox).empty());
  const auto archived = view.snapshot(ref(view, "Archive")).messages;
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived[0].id, first);
  EXPECT_EQ(archived[1].id, second);
}

TEST_F(FolderViewTest, StatusCountsAndUidNextChangesExactlyWhenMessagesArrive) {
  FolderView view(*alice);
  const auto before = view.status("INBOX");
  EXPECT_EQ(before.messages, 0u);
  EXPECT_EQ(before.uidNext, 1u);
  const int64_t a = delivered("a");
  send(*bob, "alice", "b");
  auto now = view.status("inbox");
  EXPECT_EQ(now.messages, 2u);
  EXPECT_EQ(now.unseen, 2u);
  EXPECT_EQ(now.uidNext, 3u);
  EXPECT_EQ(now.uidValidity, before.uidValidity);
  Mailbox(*alice).markRead(a);
  Mailbox(*alice).remove(idsOf(*alice, Place::kInbox).back());  // the highest UID goes
  now = view.status("INBOX");
  EXPECT_EQ(now.messages, 1u);
  EXPECT_EQ(now.unseen, 0u);
  EXPECT_EQ(now.uidNext, 3u) << "no message was added";
  EXPECT_EQ(view.status("Sent").messages, 0u);
  EXPECT_EQ(FolderView(*bob).status("Sent").messages, 2u);
  EXPECT_EQ(errorOf([&] { view.status("Nothing"); }), Errc::kNameNotFound);
}

// --- UIDs ---------------------------------------------------------------------

TEST_F(FolderViewTest, UidsAscendByArrivalInEachPlaceAndAreNeverGivenTwice) {
  FolderView view(*alice);
  const int64_t m1 = delivered("1");
  const int64_t m2 = delivered("2");
  const int64_t m3 = delivered("3");
  ASSERT_EQ(idsOf(*alice, Place::kInbox), (std::vector<int64_t>{m1, m2, m3}));
  const FolderRef inbox = ref(view, "INBOX");
  EXPECT_EQ(uidsOf(view.snapshot(inbox).messages), (std::vector<uint32_t>{1, 2, 3}));

  // A move by the commands is an arrival in the folder, keeping its id.
  Mailbox(*alice).moveToFolder(m3, "Kept");
  Mailbox(*alice).moveToFolder(m1, "Kept");
  const auto kept = view.snapshot(ref(view, "Kept")).messages;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, m3);
  EXPECT_EQ(kept[1].id, m1);
  EXPECT_EQ(uidsOf(kept), (std::vector<uint32_t>{1, 2}));

  // The inbox's highest UID left with m3: the next arrival does not reuse it.
  const int64_t m4 = delivered("4");
  const auto inboxNow = view.snapshot(inbox).messages;
  ASSERT_EQ(inboxNow.size(), 2u);
  EXPECT_EQ(inboxNow[1].id, m4);
  EXPECT_EQ(inboxNow[1].uid, 4u);

  // A message moved into a folder whose newest row is younger.
  const int64_t m5 = delivered("5");
  Mailbox(*alice).moveToFolder(m5, "Kept");
  Mailbox(*alice).moveToFolder(m2, "Kept");  // older id, arrives last
  Mailbox(*alice).remove(m2);                // the highest UID goes
  const int64_t m6 = delivered("6");
  Mailbox(*alice).moveToFolder(m6, "Kept");
  EXPECT_EQ(uidsOf(view.snapshot(ref(view, "Kept")).messages), (std::vector<uint32_t>{1, 2, 3, 5}));
  EXPECT_TRUE(postOffice->check().findings.empty());
}

// --- Snapshots ------------------------------------------------------------------

TEST_F(FolderViewTest, ChangesSinceASnapshotAreWhatAnotherConnectionDid) {
  FolderView view(*alice);
  send(*bob, "alice", "1");
  send(*bob, "alice", "2");
  send(*bob, "alice", "3");
  auto snapshot = view.snapshot(ref(view, "INBOX"));
  ASSERT_EQ(snapshot.messages.size(), 3u);
  EXPECT_FALSE(view.changesSince(snapshot).any()) << "nothing happened";

  // Another process: its own connection, the 27 commands' view.
  auto other = PostOffice::open(po.pathText());
  Session otherAlice(*other, alice->userId());
  Mailbox theirs(otherAlice);
  theirs.markRead(snapshot.messages[1].id);
  theirs.remove(snapshot.messages[0].id);
  {
    Session otherBob(*other, bob->userId());
    Draft draft(otherBob);
    draft.addRecipient("alice");
    draft.setSubject("4");
    draft.send();
  }
  const auto changes = view.changesSince(snapshot);
  EXPECT_EQ(changes.expunged, (std::vector<uint32_t>{1}));
  ASSERT_EQ(changes.added.size(), 1u);
  EXPECT_EQ(changes.added[0].uid, 4u);
  ASSERT_EQ(changes.flagChanges.size(), 1u);
  EXPECT_EQ(changes.flagChanges[0].uid, 2u);
  EXPECT_EQ(changes.flagChanges[0].flags.system, engine::kFlagSeen);
  EXPECT_EQ(uidsOf(snapshot.messages), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(snapshot.uidNext, 5u);
  EXPECT_FALSE(view.changesSince(snapshot).any());
}

// A snapshot from before removals the folder forgot since is brought up to
// date by comparing the whole folder, and what left since it is known not
// to be whole.
TEST_F(FolderViewTest, ASnapshotOlderThanWhatTheFolderKeepsOfItsRemovalsSeesEveryChange) {
  FolderView view(*alice);
  for (const char* subject : {"1", "2", "3", "4", "5"}) send(*bob, "alice", subject);
  store::Store& backend = postOffice->store();
  backend.write([&] { backend.directory().setSetting(store::kVanishedSpanSetting, "2"); });
  const FolderRef inbox = ref(view, "INBOX");
  auto snapshot = view.snapshot(inbox);
  const uint64_t since = snapshot.highestModseq;
  Mailbox mailbox(*alice);
  for (const size_t i : {0, 2, 3}) mailbox.remove(snapshot.messages[i].id);
  EXPECT_FALSE(view.allVanishedSince(inbox, since).has_value()) << "UID 1 is forgotten";
  EXPECT_EQ(view.vanishedSince(inbox, since), (std::vector<uint32_t>{3, 4}));
  const auto changes = view.changesSince(snapshot);
  EXPECT_EQ(changes.expunged, (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(uidsOf(snapshot.messages), (std::vector<uint32_t>{2, 5}));
  EXPECT_EQ(view.allVanishedSince(inbox, snapshot.highestModseq), std::vector<uint32_t>{});
}

// The span a folder keeps its removals for: the default, then what
// setVanishedSpan set, which the next removal follows; 0 and more than 18
// digits are refused.
TEST_F(FolderViewTest, TheVanishedSpanSetIsTheOneRemovalsKeep) {
  EXPECT_EQ(engine::vanishedSpan(*postOffice), store::kDefaultVanishedSpan);
  for (const uint64_t bad : {uint64_t{0}, engine::kMaxVanishedSpan + 1}) {
    try {
      engine::setVanishedSpan(*postOffice, bad);
      ADD_FAILURE() << bad;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), Errc::kBadParam);
    }
  }
  engine::setVanishedSpan(*postOffice, 2);
  EXPECT_EQ(engine::vanishedSpan(*postOffice), 2u);
  FolderView view(*alice);
  for (const char* subject : {"1", "2", "3", "4"}) send(*bob, "alice", subject);
  const FolderRef inbox = ref(view, "INBOX");
  auto snapshot = view.snapshot(inbox);
  const uint64_t since = snapshot.highestModseq;
  Mailbox mailbox(*alice);
  for (const size_t i : {0, 1, 2}) mailbox.remove(snapshot.messages[i].id);
  EXPECT_EQ(view.vanishedSince(inbox, since), (std::vector<uint32_t>{2, 3}));
  engine::setVanishedSpan(*postOffice, engine::kMaxVanishedSpan);
  EXPECT_EQ(engine::vanishedSpan(*postOffice), engine::kMaxVanishedSpan);
}

// Many sessions on one connection (a server worker's) wait on folders: a
// change anywhere moves the one change mark, and changedSince tells only
// those whose folder changed, however the change came (another connection,
// this one, a folder removed), and then reads nothing more until the mark
// moves again.
TEST_F(FolderViewTest, ChangedSinceTellsOnlyTheSessionsWhoseFolderChanged) {
  send(*bob, "alice", "1");
  send(*alice, "bob", "2");
  FolderView alice1(*alice), alice2(*alice), bobs(*bob);
  alice1.create("Work");
  auto inbox1 = alice1.snapshot(ref(alice1, "INBOX"));
  auto inbox2 = alice2.snapshot(ref(alice2, "INBOX"));
  auto work = alice1.snapshot(ref(alice1, "Work"));
  auto bobInbox = bobs.snapshot(ref(bobs, "INBOX"));
  for (auto* snapshot : {&inbox1, &inbox2, &work, &bobInbox}) {
    EXPECT_FALSE(alice1.changedSince(*snapshot)) << "nothing happened";
  }

  auto other = PostOffice::open(po.pathText());
  Session otherAlice(*other, alice->userId());
  FolderView theirs(otherAlice);
  struct Case {
    const char* what;
    std::function<void()> change;
    bool inbox, work, bob;
  };
  const Case cases[] = {
      {"a delivery by another connection", [&] { send(*bob, "alice", "3"); }, true, false, false},
      {"flags stored by another connection",
       [&] {
         theirs.storeFlags(ref(theirs, "INBOX"), {{1, 1}}, engine::FlagChange::kAdd,
                           {engine::kFlagFlagged, {}});
       },
       true, false, false},
      {"a move through this connection",
       [&] {
         alice2.move(inbox2.folder, {{2, 2}}, "Work");
       },
       true, true, false},
      {"a send by bob to himself", [&] { send(*bob, "bob", "4"); }, false, false, true},
      {"the folder removed by another connection", [&] { theirs.remove("Work"); }, false, true,
       false},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(alice1.changedSince(inbox1), c.inbox) << c.what;
    EXPECT_EQ(alice2.changedSince(inbox2), c.inbox) << c.what;
    EXPECT_EQ(alice1.changedSince(work), c.work) << c.what;
    EXPECT_EQ(bobs.changedSince(bobInbox), c.bob) << c.what;
    // What changed is read as changesSince always read it.
    EXPECT_EQ(alice1.changesSince(inbox1).any(), c.inbox) << c.what;
    EXPECT_EQ(alice2.changesSince(inbox2).any(), c.inbox) << c.what;
    EXPECT_EQ(bobs.changesSince(bobInbox).any(), c.bob) << c.what;
    if (&c == &cases[4]) {
      EXPECT_EQ(errorOf([&] { alice1.changesSince(work); }), Errc::kNameNotFound);
    } else {
      EXPECT_EQ(alice1.changesSince(work).any(), c.work) << c.what;
    }
    EXPECT_FALSE(alice1.changedSince(inbox1)) << c.what << ": told once";
    EXPECT_FALSE(bobs.changedSince(bobInbox)) << c.what << ": told once";
  }
  EXPECT_EQ(inbox1.messages, alice1.snapshot(inbox1.folder).messages);
}

// The sessions of one connection that select one folder hold one copy of
// its entries between them; a change made to one's copies it first.
TEST_F(FolderViewTest, SnapshotsOfOneReadShareTheirEntriesUntilOneChangesThem) {
  send(*bob, "alice", "1");
  send(*bob, "alice", "2");
  FolderView first(*alice), second(*alice);
  auto a = first.snapshot(ref(first, "INBOX"));
  auto b = second.snapshot(ref(second, "INBOX"));
  ASSERT_EQ(a.messages.size(), 2u);
  EXPECT_EQ(&a.messages.get(), &b.messages.get());
  b.messages.edit()[0].flags.system = engine::kFlagFlagged;
  EXPECT_NE(&a.messages.get(), &b.messages.get());
  EXPECT_EQ(a.messages[0].flags.system, 0u);
  EXPECT_EQ(first.snapshot(a.folder).messages[0].flags.system, 0u) << "the kept read is intact";
}

TEST_F(FolderViewTest, EveryChangeByEitherViewRaisesTheModseqAndLeavingLeavesTheUid) {
  FolderView view(*alice);
  send(*bob, "alice", "1");
  send(*bob, "alice", "2");
  send(*bob, "alice", "3");
  const FolderRef inbox = ref(view, "INBOX");
  auto before = view.snapshot(inbox);
  ASSERT_EQ(before.messages.size(), 3u);
  EXPECT_LT(before.messages[0].modseq, before.messages[1].modseq);
  EXPECT_EQ(before.highestModseq, before.messages[2].modseq);
  EXPECT_EQ(view.status("INBOX").highestModseq, before.highestModseq);
  uint64_t last = before.highestModseq;
  Mailbox mailbox(*alice);
  auto after = view.snapshot(inbox);
  // Each step: what the 27 commands or IMAP do, and the UIDs it changes
  // (by modseq) and removes.
  struct Step {
    std::function<void()> change;
    std::vector<uint32_t> changed;
    std::vector<uint32_t> gone;
  } steps[] = {
      {[&] { mailbox.markRead(before.messages[0].id); }, {1}, {}},
      {[&] { mailbox.markRead(before.messages[0].id); }, {}, {}},  // read already: no change
      {[&] {
         view.storeFlags(inbox, {{2, 2}}, engine::FlagChange::kAdd,
                         {engine::kFlagFlagged, {"Work"}});
       },
       {2},
       {}},
      {[&] { mailbox.moveToFolder(before.messages[1].id, "Kept"); }, {}, {2}},
      {[&] { send(*bob, "alice", "4"); }, {4}, {}},
      {[&] { mailbox.remove(before.messages[2].id); }, {}, {3}},
      {[&] {
         view.move(ref(view, "Kept"), {{1, 1}}, "INBOX");
       },
       {5},
       {}},
      {[&] {
         view.copy(inbox, {{5, 5}}, "INBOX");
       },
       {6},
       {}},
      {[&] {
         const std::string bytes = "Subject: taken in\r\n\r\nbody\r\n";
         message::StringSource source(bytes);
         view.append("INBOX", source, bytes.size(), {}, std::nullopt);
       },
       {7},
       {}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    const auto changes = view.changesSince(after);
    std::vector<uint32_t> changed = uidsOf(changes.flagChanges);
    for (uint32_t uid : uidsOf(changes.added)) changed.push_back(uid);
    EXPECT_EQ(changed, steps[i].changed) << "step " << i;
    EXPECT_EQ(changes.expunged, steps[i].gone) << "step " << i;
    const uint64_t now = view.status("INBOX").highestModseq;
    EXPECT_EQ(now > last, !steps[i].changed.empty() || !steps[i].gone.empty()) << "step " << i;
    EXPECT_EQ(after.highestModseq, now) << "step " << i;
    for (const FolderEntry& entry : changes.flagChanges) EXPECT_GT(entry.modseq, last);
    last = now;
  }
  // A fresh read agrees with the one kept up to date by changes.
  EXPECT_EQ(view.snapshot(inbox).messages, after.messages);
  // QRESYNC: what left since the first snapshot.
  EXPECT_EQ(view.vanishedSince(inbox, before.highestModseq), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(view.vanishedSince(inbox, last), (std::vector<uint32_t>{}));
  EXPECT_EQ(view.vanishedSince(ref(view, "Kept"), 0), (std::vector<uint32_t>{1}));

  // UNCHANGEDSINCE: a message changed since is left alone and named.
  std::vector<uint32_t> modified;
  const uint64_t seen = last;  // before UID 1 changes again
  view.storeFlags(inbox, {{1, 1}}, engine::FlagChange::kAdd, {engine::kFlagDeleted, {}}, seen,
                  &modified);
  EXPECT_TRUE(modified.empty());
  auto stored = view.storeFlags(inbox, {{1, 5}}, engine::FlagChange::kAdd,
                                {engine::kFlagAnswered, {}}, seen, &modified);
  EXPECT_EQ(modified, (std::vector<uint32_t>{1}));
  EXPECT_EQ(uidsOf(stored), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(view.snapshot(inbox).messages[0].flags.system,
            engine::kFlagSeen | engine::kFlagDeleted);
}

// Random changes by both views over two folders: a snapshot kept up to
// date by changesSince always equals a fresh one, and a folder's
// HIGHESTMODSEQ rises exactly when something in it changed, above every
// modseq it held, however the newest or highest row came and went.
TEST_F(FolderViewTest, RandomChangesKeepSnapshotsExactAndModseqsRising) {
  FolderView view(*alice);
  Mailbox mailbox(*alice);
  for (int i = 0; i < 4; ++i) send(*bob, "alice", "start");
  mailbox.moveToFolder(idsOf(*alice, Place::kInbox).front(), "Other");
  const FolderRef inbox = ref(view, "INBOX");
  const FolderRef other = ref(view, "Other");
  auto kept = view.snapshot(inbox);
  auto keptOther = view.snapshot(other);
  std::mt19937 random(7);
  for (int step = 0; step < 200; ++step) {
    const auto before = view.snapshot(inbox);
    const auto beforeOther = view.snapshot(other);
    const auto& from = random() % 2 ? before : beforeOther;
    const FolderRef& fromRef = &from == &before ? inbox : other;
    const std::string otherName = &from == &before ? "Other" : "INBOX";
    const uint32_t uid =
        from.messages.empty() ? 1 : from.messages[random() % from.messages.size()].uid;
    const auto chosen = std::find_if(from.messages.begin(), from.messages.end(),
                                     [&](const FolderEntry& e) { return e.uid == uid; });
    switch (random() % 8) {
      case 0:
        send(*bob, "alice", "more");
        break;
      case 1:
        view.storeFlags(fromRef, {{uid, uid}}, engine::FlagChange::kAdd,
                        {random() % 2 ? engine::kFlagSeen : engine::kFlagFlagged, {}});
        break;
      case 2:
        view.storeFlags(fromRef, {{uid, uid}}, engine::FlagChange::kRemove,
                        {engine::kFlagSeen, {}});
        break;
      case 3:
        if (chosen != from.messages.end()) view.move(fromRef, {{uid, uid}}, otherName);
        break;
      case 4:
        view.storeFlags(fromRef, {{uid, uid}}, engine::FlagChange::kAdd,
                        {engine::kFlagDeleted, {}});
        break;
      case 5:
        view.expunge(fromRef);
        break;
      case 6:
        if (chosen != from.messages.end()) mailbox.markRead(chosen->id);
        break;
      case 7:
        if (chosen != from.messages.end()) mailbox.remove(chosen->id);
        break;
    }
    for (auto [ref, was, snapshot] :
         {std::tuple{inbox, &before, &kept}, std::tuple{other, &beforeOther, &keptOther}}) {
      view.changesSince(*snapshot);
      const auto now = view.snapshot(ref);
      ASSERT_EQ(snapshot->messages, now.messages) << "step " << step;
      ASSERT_EQ(snapshot->highestModseq, now.highestModseq) << "step " << step;
      const bool changed = now.messages != was->messages;
      EXPECT_EQ(now.highestModseq > was->highestModseq, changed) << "step " << step;
      for (const FolderEntry& entry : now.messages) {
        EXPECT_LE(entry.modseq, now.highestModseq) << "step " << step;
        const auto old = std::find_if(was->messages.begin(), was->messages.end(),
                                      [&](const FolderEntry& e) { return e.uid == entry.uid; });
        if (old == was->messages.end() || !(old->flags == entry.flags)) {
          EXPECT_GT(entry.modseq, was->highestModseq) << "step " << step;
        }
      }
    }
  }
}

// --- STORE and EXPUNGE ----------------------------------------------------------

TEST_F(FolderViewTest, StoreChangesFlagsAndSeenIsTheCommandsReadState) {
  FolderView view(*alice);
  for (int i = 0; i < 3; ++i) send(*bob, "alice", "m" + std::to_string(i));
  const FolderRef inbox = ref(view, "INBOX");
  using engine::FlagChange;
  using engine::MessageFlags;
  auto stored =
      view.storeFlags(inbox, {{1, 2}}, FlagChange::kAdd,
                      MessageFlags{engine::kFlagSeen | engine::kFlagFlagged, {"$Label1", "Work"}});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].flags,
            (MessageFlags{engine::kFlagSeen | engine::kFlagFlagged, {"$Label1", "Work"}}));
  EXPECT_EQ(Mailbox(*alice).unreadCount(), 1);
  // Keywords compare without regard to case; removing \Seen marks unread.
  stored = view.storeFlags(inbox, {{2, 3}}, FlagChange::kRemove,
                           MessageFlags{engine::kFlagSeen, {"work"}});
  EXPECT_EQ(stored[0].flags, (MessageFlags{engine::kFlagFlagged, {"$Label1"}}));
  EXPECT_EQ(stored[1].flags, MessageFlags{});
  EXPECT_EQ(Mailbox(*alice).unreadCount(), 2);
  stored = view.storeFlags(inbox, {{1, 1}}, FlagChange::kReplace,
                           MessageFlags{engine::kFlagDraft, {"Only"}});
  EXPECT_EQ(stored[0].flags, (MessageFlags{engine::kFlagDraft, {"Only"}}));
  EXPECT_EQ(Mailbox(*alice).unreadCount(), 3);
  // What a snapshot reads back is what STORE answered.
  EXPECT_EQ(view.snapshot(inbox).messages[0].flags, stored[0].flags);
  for (const char* bad : {"a b", "(x", "\\Custom", "", "na\xC3\xAFve"}) {
    EXPECT_EQ(errorOf([&] {
                view.storeFlags(inbox, {{1, 1}}, FlagChange::kAdd, MessageFlags{0, {bad}});
              }),
              Errc::kBadParam)
        << bad;
  }
  // A reply by the commands is \Answered.
  engine::Message original = Mailbox(*alice).open(view.snapshot(inbox).messages[2].id);
  Draft::replyTo(original).send();
  EXPECT_EQ(view.snapshot(inbox).messages[2].flags.system, engine::kFlagAnswered);
  EXPECT_TRUE(postOffice->check().findings.empty());
}

TEST_F(FolderViewTest, ExpungeRemovesDeletedMessagesAndUidExpungeOnlyThoseOfItsSet) {
  FolderView view(*alice);
  for (int i = 0; i < 4; ++i) send(*bob, "alice", "m" + std::to_string(i));
  const FolderRef inbox = ref(view, "INBOX");
  view.storeFlags(inbox, {{1, 3}}, engine::FlagChange::kAdd,
                  engine::MessageFlags{engine::kFlagDeleted, {}});
  EXPECT_EQ(view.expunge(inbox, {{2, 2}}), (std::vector<uint32_t>{2}));
  EXPECT_EQ(view.expunge(inbox), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(uidsOf(view.snapshot(inbox).messages), (std::vector<uint32_t>{4}));
  EXPECT_EQ(idsOf(*alice, Place::kInbox).size(), 1u);
  EXPECT_TRUE(view.expunge(inbox).empty());
}

// --- COPY and MOVE --------------------------------------------------------------

TEST_F(FolderViewTest, CopyMakesNewMessagesAndMoveKeepsTheMessageIds) {
  FolderView view(*alice);
  for (int i = 0; i < 3; ++i)
    send(*bob, "alice", "m" + std::to_string(i), "text", {{"a.bin", "AB"}});
  const FolderRef inbox = ref(view, "INBOX");
  const auto before = view.snapshot(inbox).messages;
  view.storeFlags(inbox, {{3, 3}}, engine::FlagChange::kAdd,
                  engine::MessageFlags{engine::kFlagFlagged, {"Kw"}});
  view.create("Copies");
  const auto copied = view.copy(inbox, {{2, 3}}, "Copies");
  EXPECT_EQ(copied.uidValidity, ref(view, "Copies").uidValidity);
  EXPECT_EQ(copied.uids, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}, {3, 2}}));
  const auto copies = view.snapshot(ref(view, "Copies")).messages;
  EXPECT_GT(copies[0].id, before[2].id) << "a copy is a new message";
  EXPECT_EQ(copies[1].flags, (engine::MessageFlags{engine::kFlagFlagged, {"Kw"}}));
  EXPECT_EQ(view.snapshot(inbox).messages.size(), 3u);

  const auto moved = view.move(inbox, {{1, 2}}, "Trash");
  EXPECT_EQ(moved.uids, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {2, 2}}));
  const auto trash = view.snapshot(ref(view, "Trash")).messages;
  EXPECT_EQ(trash[0].id, before[0].id);
  EXPECT_EQ(trash[1].id, before[1].id);
  EXPECT_EQ(uidsOf(view.snapshot(inbox).messages), (std::vector<uint32_t>{3}));
  // A move back into INBOX is an arrival there.
  EXPECT_EQ(view.move(ref(view, "Trash"), {{1, 1}}, "INBOX").uids,
            (std::vector<std::pair<uint32_t, uint32_t>>{{1, 4}}));

  EXPECT_EQ(errorOf([&] { view.copy(inbox, {{1, 9}}, "Nowhere"); }), Errc::kNameNotFound);
  EXPECT_EQ(errorOf([&] { view.move(inbox, {{1, 9}}, "inbox"); }), Errc::kBadParam);
  // Copies share their content: removing the original leaves the copy whole.
  Mailbox(*alice).remove(before[2].id);
  EXPECT_EQ(Mailbox(*alice).open(copies[1].id).items().size(), 2u);
  EXPECT_TRUE(postOffice->check().findings.empty());
}

// --- FETCH -----------------------------------------------------------------------

TEST_F(FolderViewTest, FactsAndReadsAreThoseOfTheRenderedStandardForm) {
  std::mt19937 random(3);
  std::string binary(100000, '\0');
  for (char& c : binary) c = static_cast<char>(random());
  send(*bob, "alice", "Files", "See attached.\n", {{"data.bin", binary}, {"notes.txt", "hi\n"}});
  FolderView view(*alice);
  const FolderRef inbox = ref(view, "INBOX");
  const FolderEntry entry = view.snapshot(inbox).messages.at(0);
  message::StringSink rendered;
  Mailbox(*alice).open(entry.id).writeStandardForm(rendered);

  const auto facts = view.facts(inbox, entry);
  EXPECT_EQ(facts.size, rendered.bytes.size());
  message::StringSource source(rendered.bytes);
  EXPECT_EQ(facts.partMap, message::parseMessage(source, rendered.bytes.size()));
  EXPECT_EQ(facts.partMap.envelopes.at(0).subject, "Files");

  auto reader = view.openStandardForm(inbox, entry);
  ASSERT_EQ(reader.size(), rendered.bytes.size());
  for (uint64_t offset : {uint64_t{0}, uint64_t{1}, facts.partMap.parts.at(2).body.begin + 77,
                          reader.size() - 5, reader.size()}) {
    std::string got(4096, '\0');
    got.resize(reader.readAt(offset, got.data(), got.size()));
    EXPECT_EQ(got, rendered.bytes.substr(std::min<uint64_t>(offset, rendered.bytes.size()), 4096))
        << offset;
  }
  // The reader keeps the content readable after the message goes; a stale
  // entry, or another user's, is no message of the folder.
  Mailbox(*alice).remove(entry.id);
  std::string head(10, '\0');
  EXPECT_EQ(reader.readAt(0, head.data(), head.size()), 10u);
  EXPECT_EQ(errorOf([&] { view.facts(inbox, entry); }), Errc::kInvalidMessage);
  send(*alice, "bob", "theirs");
  FolderView bobs(*bob);
  const FolderEntry bobsEntry = bobs.snapshot(ref(bobs, "INBOX")).messages.at(0);
  EXPECT_EQ(errorOf([&] { view.facts(inbox, bobsEntry); }), Errc::kInvalidMessage);
  EXPECT_EQ(errorOf([&] { view.facts(ref(bobs, "INBOX"), bobsEntry); }), Errc::kNameNotFound);
}

// openMany answers, message by message, what opening each answers: taken
// in, composed with attachments and without, ids close and far apart; a
// message gone is nullopt and leaves the others.
TEST_F(FolderViewTest, OpenManyAnswersWhatOpeningEachAnswers) {
  send(*bob, "alice", "Plain");
  send(*bob, "alice", "Files", "See attached.\n",
       {{"a.bin", std::string(3000, 'x')}, {"b.txt", "hi\n"}});
  FolderView view(*alice);
  const FolderRef inbox = ref(view, "INBOX");
  const std::string taken = "From: x@example.com\r\nSubject: in\r\n\r\nbody\r\n";
  message::StringSource source(taken);
  view.append("INBOX", source, taken.size(), {}, 1700000000);
  for (int i = 0; i < 300; ++i) send(*alice, "bob", "between");  // ids apart
  send(*bob, "alice", "Last");
  const std::vector<FolderEntry> entries = view.snapshot(inbox).messages.get();
  ASSERT_EQ(entries.size(), 4u);
  Mailbox(*alice).remove(entries[0].id);
  auto whole = [](engine::StandardFormReader& reader) {
    std::string bytes(reader.size(), '\0');
    bytes.resize(reader.readAt(0, bytes.data(), bytes.size()));
    return bytes;
  };
  for (const bool withFacts : {true, false}) {
    std::vector<std::optional<engine::OpenedMessage>> opened =
        view.openMany(inbox, entries, withFacts);
    ASSERT_EQ(opened.size(), entries.size());
    EXPECT_FALSE(opened[0]);
    for (size_t i = 1; i < entries.size(); ++i) {
      ASSERT_TRUE(opened[i]) << i;
      const engine::MessageFacts facts = view.facts(inbox, entries[i]);
      engine::StandardFormReader reader = view.openStandardForm(inbox, entries[i]);
      EXPECT_EQ(whole(opened[i]->reader), whole(reader)) << i;
      EXPECT_EQ(opened[i]->facts.size, facts.size);
      if (!withFacts) continue;
      EXPECT_EQ(opened[i]->facts.partMap, facts.partMap) << i;
      EXPECT_EQ(opened[i]->facts.internalDate, facts.internalDate) << i;
    }
  }
}

// The part maps of composed mail are kept by content; a content that comes
// after a removed one, under what may be the same id, is mapped as its own.
TEST_F(FolderViewTest, APartMapKeptForAContentAnswersOnlyThatContent) {
  FolderView view(*alice);
  const FolderRef inbox = ref(view, "INBOX");
  for (const char* text : {"one\ntwo\nthree\n", "one line alone, a longer one\n"}) {
    const int64_t logId = send(*bob, "alice", "Lines", text, {{"a.bin", "xyz"}});
    const FolderEntry entry = view.snapshot(inbox).messages.at(0);
    message::StringSink rendered;
    Mailbox(*alice).open(entry.id).writeStandardForm(rendered);
    message::StringSource source(rendered.bytes);
    const message::PartMap parsed = message::parseMessage(source, rendered.bytes.size());
    EXPECT_EQ(view.facts(inbox, entry).partMap, parsed);
    EXPECT_EQ(view.facts(inbox, entry).partMap, parsed);  // from the memo
    Mailbox(*alice).remove(entry.id);
    Mailbox(*bob).remove(logId);
  }
}

// A summary answers what facts and the standard form answer, for mail
// composed here (plain, with attachments, a non-ASCII subject, the same
// header block twice, so the second comes from what the thread parsed) and
// mail taken in (with a header, and without one, kept whole).
TEST_F(FolderViewTest, SummariesAnswerWhatFactsAndTheStandardFormAnswer) {
  send(*bob, "alice", "Plain");
  send(*bob, "alice", "Files", "See attached.\n", {{"data.bin", std::string(70000, 'x')}});
  send(*bob, "alice", "Grüße aus Köln, ein recht langer Betreff, der umbrochen werden muss");
  FolderView view(*alice);
  for (const std::string& bytes :
       {std::string("From: Zed <zed@elsewhere.org>\r\nTo: alice@example.org, Bo "
                    "<bo@x.org>\r\nSubject: =?UTF-8?Q?caf=C3=A9?=\r\nDate: Mon, 1 Jan 2024 "
                    "10:00:00 +0100\r\n\r\nbody\r\n"),
        std::string("no header here, just text\r\n")}) {
    message::StringSource source(bytes);
    view.append("INBOX", source, bytes.size(), {}, 1700000000);
  }
  const FolderRef inbox = ref(view, "INBOX");
  std::vector<FolderEntry> entries = view.snapshot(inbox).messages;
  ASSERT_EQ(entries.size(), 5u);
  entries.push_back(entries[0]);  // the same header block again
  const auto summaries = view.summaries(inbox, entries);
  ASSERT_EQ(summaries.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(summaries[i]);
    const engine::MessageSummary& summary = *summaries[i];
    const engine::MessageFacts facts = view.facts(inbox, entries[i]);
    EXPECT_EQ(summary.uid, entries[i].uid);
    EXPECT_EQ(summary.id, entries[i].id);
    EXPECT_EQ(summary.size, facts.size);
    EXPECT_EQ(summary.internalDate, facts.internalDate);
    EXPECT_EQ(summary.internalDateZone, facts.internalDateZone);
    EXPECT_EQ(*summary.envelope,
              facts.partMap.envelopes.empty() ? message::Envelope{} : facts.partMap.envelopes[0]);
    ASSERT_EQ(summary.header.has_value(), !facts.partMap.parts.empty());
    if (!summary.header) continue;
    const message::ByteRange range = facts.partMap.parts[0].header;
    auto reader = view.openStandardForm(inbox, entries[i]);
    std::string block(static_cast<size_t>(range.size()), '\0');
    block.resize(reader.readAt(range.begin, block.data(), block.size()));
    EXPECT_EQ(*summary.header, block);
  }
  EXPECT_EQ(summaries[3]->envelope->subject, "café");
  EXPECT_EQ(summaries[4]->header, "");  // kept whole: an empty header block

  // Messages whose ids lie far apart are read one by one, to the same.
  for (int i = 0; i < 40; ++i) send(*bob, "bob", "between");
  send(*bob, "alice", "Far");
  const FolderEntry far = view.snapshot(inbox).messages.back();
  const auto apart = view.summaries(inbox, {entries[0], far});
  ASSERT_TRUE(apart[0] && apart[1]);
  EXPECT_EQ(*apart[0]->envelope, *summaries[0]->envelope);
  EXPECT_EQ(apart[0]->header, summaries[0]->header);
  EXPECT_EQ(apart[1]->envelope->subject, "Far");
  EXPECT_EQ(apart[1]->size, view.facts(inbox, far).size);

  // A message gone, or of another user, has none; the rest still do.
  Mailbox(*alice).remove(entries[1].id);
  send(*alice, "bob", "theirs");
  FolderView bobs(*bob);
  const FolderEntry bobsEntry = bobs.snapshot(ref(bobs, "INBOX")).messages.at(0);
  const auto after = view.summaries(inbox, {entries[0], entries[1], bobsEntry});
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(after[0]);
  EXPECT_FALSE(after[1]);
  EXPECT_FALSE(after[2]);
  EXPECT_EQ(errorOf([&] { view.summaries(ref(bobs, "INBOX"), {bobsEntry}); }), Errc::kNameNotFound);
}

TEST_F(FolderViewTest, AppendStoresTheExactBytesWithFlagsAndDateAndAnswersTheUid) {
  const std::string bytes =
      "From: Zed <zed@elsewhere.org>\r\nTo: alice@example.org\r\nSubject: Kept\r\n"
      "Message-ID: <kept.1@elsewhere.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain\r\n\r\nAs given,  with  its spacing.\r\n";
  FolderView view(*alice);
  view.create("Saved");
  message::StringSource source(bytes);
  const auto [validity, uid] = view.append(
      "Saved", source, bytes.size(),
      engine::MessageFlags{engine::kFlagSeen | engine::kFlagFlagged, {"Kept"}}, 1700000000);
  const FolderRef saved = ref(view, "Saved");
  EXPECT_EQ(validity, saved.uidValidity);
  EXPECT_EQ(uid, 1u);
  const auto entries = view.snapshot(saved).messages;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].flags,
            (engine::MessageFlags{engine::kFlagSeen | engine::kFlagFlagged, {"Kept"}}));
  const auto facts = view.facts(saved, entries[0]);
  EXPECT_EQ(facts.size, bytes.size());
  EXPECT_EQ(facts.internalDate, 1700000000);
  message::StringSource again(bytes);
  EXPECT_EQ(facts.partMap, message::parseMessage(again, bytes.size()));
  auto reader = view.openStandardForm(saved, entries[0]);
  std::string read(bytes.size() + 10, '\0');
  read.resize(reader.readAt(0, read.data(), read.size()));
  EXPECT_EQ(read, bytes);
  // Both views show it; a copy of it reads the same bytes.
  EXPECT_EQ(idsOf(*alice, Place::kFolder, *Mailbox(*alice).findFolder("Saved")),
            (std::vector<int64_t>{entries[0].id}));
  const auto copied = view.copy(saved, {{1, 1}}, "INBOX");
  const FolderEntry copy = view.snapshot(ref(view, "INBOX")).messages.at(0);
  EXPECT_EQ(copied.uids.at(0).second, copy.uid);
  EXPECT_EQ(view.facts(ref(view, "INBOX"), copy).size, bytes.size());

  // A message the log holds already (the same Message-ID) is that entry.
  send(*alice, "bob", "Logged");
  FolderEntry logged = view.snapshot(ref(view, "Sent")).messages.at(0);
  message::StringSink sink;
  Mailbox(*alice).open(logged.id).writeStandardForm(sink);
  message::StringSource loggedBytes(sink.bytes);
  EXPECT_EQ(view.append("Sent", loggedBytes, sink.bytes.size(), {}, std::nullopt).second,
            logged.uid);
  EXPECT_EQ(view.snapshot(ref(view, "Sent")).messages.size(), 1u);
  message::StringSource other(bytes);
  EXPECT_EQ(view.append("Sent", other, bytes.size(), {}, std::nullopt).second, logged.uid + 1);
  EXPECT_EQ(view.snapshot(ref(view, "Sent")).messages.size(), 2u);

  message::StringSource nowhere(bytes);
  EXPECT_EQ(errorOf([&] { view.append("Nowhere", nowhere, bytes.size(), {}, std::nullopt); }),
            Errc::kNameNotFound);
  EXPECT_TRUE(postOffice->check().findings.empty());
}

}  // namespace
}  // namespace postrix
