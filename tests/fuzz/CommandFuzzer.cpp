// The command fuzzer: drives the 27 prx_* commands with words the fuzzer
// chooses against a real post office, and checks after every input that no
// input subverted the extension:
//   - no command ran but the extension's own and the pwd of prx_MsgFile (a
//     message id is evaluated, and must never run code);
//   - nothing was written outside the working folder, nor through the link
//     standing in it;
//   - a session changed only its own user's lists and mail, and only an
//     administrator's session changed the directory or the public lists;
//   - a message command succeeded only on a message of its session's user;
//   - the post office's tables are all still there, and (for one input of
//     kCheckShare of those that changed it, by the input's hash)
//     `postrix-po check` finds no fault.
// A breach aborts, so libFuzzer keeps the input as a crash. The sanitizers
// catch the rest.
//
// One post office, one interpreter and one sign-on of each fixture user
// serve the whole run. After every input the post office is put back as the
// fixture made it (its rows, through StoreFile, and its blobs/ folder), the
// sessions the input opened are closed and the fixture's own are opened
// again where the input closed them, so every input starts from the same
// state and a finding reproduces from that one input in a fresh process.
//
// An input is lines, one command each, of words separated by tabs. The
// first word names the command: one of the 27 names, or any other text,
// which picks one of them by its bytes. A NUL byte reaches the command as
// Tcl keeps it (C0 80), other bytes as they are. Words of the fixture:
//   $A $U $B   the sessions of the administrator, alice and bob
//   $O         the session the last prx_Open of this input opened
//   $S         an id that was open once and is closed, $s one never opened
//   $P $p      the post office's path, a folder that holds none
//   $d $a $b   the names admin, alice and bob; $W $w $v their passwords
//   $M $N      a message in alice's inbox, one in bob's; $D a removed one
//   $F         a file to attach; $Lnnn a text of nnn bytes (at most 70000)
// Sessions are reached through these words only: a session id spelt out as
// the first argument is taken for one never opened, since the numbers the
// fixture's sessions have depend on what ran before in the process.
//
// The commands that hash a password (signing on as a user that has one, an
// administrator's prx_DirSetUsrPW of an entry or prx_DirAddUsr with a
// password, and closing or stopping a fixture session, which then signs on
// again) take a tenth of a second: they run in one input of kHashingShare
// (by the input's FNV-1a hash), at most once, and are passed over in the
// others. The two kinds of input are timed apart (FuzzStats.h). The seeds
// that sign on or set a password end in a prx_Query line whose number puts
// their hash in that share.
#include <fcntl.h>
#include <limits.h>
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/Commands.h"
#include "core/Reply.h"
#include "tests/fuzz/FuzzFiles.h"
#include "tests/fuzz/FuzzStats.h"
#include "tests/fuzz/LeakWatch.h"
#include "tests/fuzz/StoreFile.h"
#include "tests/support/TempPostOffice.h"

namespace fs = std::filesystem;
using namespace postrix;
using postrix::fuzz::Folder;
using postrix::fuzz::StoreFile;

namespace {

const char* const kCommandNames[] = {
    "prx_Open",      "prx_Query",      "prx_Close",      "prx_Stop",        "prx_MsgUnread",
    "prx_MsgScan",   "prx_MsgItems",   "prx_MsgSend",    "prx_MsgMarkRead", "prx_MsgDel",
    "prx_MsgReply",  "prx_MsgForward", "prx_MsgText",    "prx_MsgFile",     "prx_MsgListFolder",
    "prx_MsgMove",   "prx_DirAddUsr",  "prx_DirDelUsr",  "prx_DirSetUsrPW", "prx_DirList",
    "prx_DirInfo",   "prx_GrpList",    "prx_GrpListUsr", "prx_GrpAdd",      "prx_GrpDel",
    "prx_GrpAddUsr", "prx_GrpDelUsr",
};
constexpr size_t kCommandCount = sizeof kCommandNames / sizeof kCommandNames[0];
static_assert(kCommandCount == 27);

// The commands that name a message by its id in their second word.
const std::set<std::string> kMessageCommands = {
    "prx_MsgItems", "prx_MsgText", "prx_MsgFile",  "prx_MsgMarkRead",
    "prx_MsgDel",   "prx_MsgMove", "prx_MsgReply", "prx_MsgForward",
};

constexpr size_t kMaxLines = 16;
constexpr size_t kMaxWords = 8;
constexpr size_t kMaxLongText = 70000;
// One input of this many may hash a password.
constexpr uint32_t kHashingShare = 256;
// One input of this many that changed the post office is checked with
// `postrix-po check` (a process of its own) before it is put back.
constexpr uint32_t kCheckShare = 512;
// What the fixture's file to attach holds.
const std::string kAttachment = "attached bytes\n";
// The id $s stands for, and that a session id spelt out becomes.
constexpr const char* kNeverOpened = "user4294967295";

[[noreturn]] void breach(const std::string& what) {
  std::fprintf(stderr, "\n*** SECURITY BREACH: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

struct User {
  const char* name;
  const char* password;
  int64_t entryId = 0;
  std::string session;  // the fixture session id
};

class Fixture {
 public:
  Fixture();

  // Removes the fixture's folders at a normal exit; a crash leaves them to
  // be looked at.
  void removeFolders() {
    rootFolder_.reset();
    poFolder_.reset();
    workFolder_.reset();
    blobFolder_.reset();
    postOffice_.reset();
    root_.reset();
  }

  void runInput(const uint8_t* data, size_t size);

  fuzz::FuzzStats& stats() { return stats_; }

 private:
  // --- Running commands ---------------------------------------------------

  // Calls a command with exactly these words; answers the result text.
  std::string call(const std::vector<std::string>& words, int* code = nullptr) {
    std::vector<Tcl_Obj*> objects;
    for (const std::string& word : words) {
      Tcl_Obj* object = Tcl_NewStringObj(word.data(), static_cast<int>(word.size()));
      Tcl_IncrRefCount(object);
      objects.push_back(object);
    }
    inCommand_ = true;
    int result = Tcl_EvalObjv(interp_, static_cast<int>(objects.size()), objects.data(), 0);
    inCommand_ = false;
    for (Tcl_Obj* object : objects) Tcl_DecrRefCount(object);
    if (code) *code = result;
    return Tcl_GetStringResult(interp_);
  }

  // A command of the fixture's own, which must succeed.
  std::string fixtureCall(const std::vector<std::string>& words) {
    int code = 0;
    std::string result = call(words, &code);
    if (code != TCL_OK) breach("fixture: " + words[0] + " failed: " + result);
    return result;
  }

  // Any command but the extension's and the pwd of prx_MsgFile is code an
  // input made run.
  static int traceCommand(ClientData data, Tcl_Interp*, int level, const char*, Tcl_Command,
                          int objc, Tcl_Obj* const objv[]) {
    auto* self = static_cast<Fixture*>(data);
    if (!self->inCommand_ || objc == 0) return TCL_OK;
    const char* name = Tcl_GetString(objv[0]);
    const bool allowed = (level == 1 && std::strncmp(name, "prx_", 4) == 0) ||
                         (level > 1 && std::strcmp(name, "pwd") == 0);
    if (!allowed) breach(std::string("an input ran the command ") + name);
    return TCL_OK;
  }

  void signOn(User& user) {
    user.session = fixtureCall({"prx_Open", poPath_, user.name, user.password});
    owners_[user.session] = user.entryId;
  }

  void openFixtureSessions() {
    for (User& user : users_) signOn(user);
  }

  // Closes the sessions an input opened and left open.
  void closeInputSessions() {
    for (auto it = owners_.begin(); it != owners_.end();) {
      if (isFixtureSession(it->first)) {
        ++it;
        continue;
      }
      call({"prx_Close", it->first});
      it = owners_.erase(it);
    }
  }

  // --- Decoding -----------------------------------------------------------

  std::string command(const std::string& word) const {
    for (const char* name : kCommandNames) {
      if (word == name) return name;
    }
    unsigned sum = 0;
    for (unsigned char c : word) sum += c;
    return kCommandNames[sum % kCommandCount];
  }

  // The word a fixture word stands for, or the word itself.
  std::string expand(const std::string& word) const {
    if (word.size() >= 2 && word[0] == '$' && word[1] == 'L') {
      size_t length = std::strtoul(word.c_str() + 2, nullptr, 10);
      return std::string(std::min(length, kMaxLongText), 'x');
    }
    if (word.size() != 2 || word[0] != '$') return escapeNul(word);
    switch (word[1]) {
      case 'A':
        return users_[0].session;
      case 'U':
        return users_[1].session;
      case 'B':
        return users_[2].session;
      case 'O':
        return opened_;
      case 'S':
        return stale_;
      case 's':
        return kNeverOpened;
      case 'P':
        return poPath_;
      case 'p':
        return work_.string();
      case 'd':
        return users_[0].name;
      case 'a':
        return users_[1].name;
      case 'b':
        return users_[2].name;
      case 'W':
        return users_[0].password;
      case 'w':
        return users_[1].password;
      case 'v':
        return users_[2].password;
      case 'M':
        return std::to_string(messages_[1]);
      case 'N':
        return std::to_string(messages_[2]);
      case 'D':
        return std::to_string(removedMessage_);
      case 'F':
        return attachment_;
      default:
        return word;
    }
  }

  // Tcl keeps a NUL character as the two bytes C0 80.
  static std::string escapeNul(const std::string& word) {
    std::string escaped;
    for (char c : word) {
      if (c == '\0') {
        escaped += "\xC0\x80";
      } else {
        escaped += c;
      }
    }
    return escaped;
  }

  bool isFixtureUser(int64_t entryId) const {
    for (const User& user : users_) {
      if (user.entryId == entryId) return true;
    }
    return false;
  }

  bool isFixtureSession(const std::string& id) const {
    for (const User& user : users_) {
      if (user.session == id) return true;
    }
    return false;
  }

  // Whether words make the command hash a password (or make the fixture
  // sign on again).
  bool hashes(const std::vector<std::string>& words) {
    const std::string& name = words[0];
    if (name == "prx_Stop") return true;
    if (name == "prx_Close") return words.size() >= 2 && isFixtureSession(words[1]);
    if (name == "prx_Open") return words.size() >= 4 && hasPassword(words[2]);
    const bool administrator =
        words.size() >= 2 && owners_.count(words[1]) && owners_.at(words[1]) == users_[0].entryId;
    if (name == "prx_DirSetUsrPW") return administrator && words.size() >= 4;
    if (name == "prx_DirAddUsr") return administrator && words.size() == 6;
    return false;
  }

  // --- Reading the post office --------------------------------------------

  static constexpr const char* kTableCount = "SELECT count(*) FROM sqlite_schema";
  static constexpr const char* kMailboxOwner = "SELECT owner FROM mailbox WHERE id = ?1";
  static constexpr const char* kEntryByName = "SELECT id FROM entries WHERE name = ?1";
  static constexpr const char* kPasswordByName =
      "SELECT 1 FROM entries WHERE name = ?1 AND password_hash IS NOT NULL";
  static constexpr const char* kDirectoryPrint =
      "SELECT count(*) || '/' || coalesce(group_concat(id || ':' || name || ':' || type || ':' || "
      "tag_text || ':' || comment || ':' || coalesce(password_hash, ''), ','), '') FROM "
      "(SELECT * FROM entries ORDER BY id)";
  static constexpr const char* kListsPrint =
      "SELECT count(*) || '/' || coalesce(group_concat(l.id || ':' || l.name || ':' || "
      "coalesce(m.id || m.name, ''), ','), '') FROM (SELECT * FROM lists WHERE owner = ?1) l "
      "LEFT JOIN members m ON m.list_id = l.id";
  static constexpr const char* kMailboxPrint =
      "SELECT count(*) || '/' || coalesce(group_concat(id || ':' || category || ':' || "
      "coalesce(folder_id, '') || ':' || unread, ','), '') FROM "
      "(SELECT * FROM mailbox WHERE owner = ?1 AND id <= ?2 ORDER BY id)";
  static constexpr const char* kMaxMailboxId = "SELECT coalesce(max(id), 0) FROM mailbox";
  static constexpr const char* kInboxMessage =
      "SELECT coalesce(max(id), 0) FROM mailbox WHERE owner = ?1 AND category = 58";

  std::string print(const char* sql, int64_t owner) {
    StoreFile::Query select(*store_, sql);
    select.bind(1, owner);
    if (sql == kMailboxPrint) select.bind(2, mailboxUpTo_);
    return select.step() ? select.text(0) : std::string();
  }

  // What an owner's data looks like; owner 0 is the directory and the
  // public lists, which only an administrator's session may change.
  std::string print(int64_t owner) {
    if (owner != 0) return print(kListsPrint, owner) + "|" + print(kMailboxPrint, owner);
    StoreFile::Query select(*store_, kDirectoryPrint);
    return (select.step() ? select.text(0) : std::string()) + "|" + print(kListsPrint, 0);
  }

  int64_t mailboxOwner(const std::string& idText) {
    uint32_t id = 0;
    if (!readMessageId(interp_, idText.c_str(), &id)) return -1;
    StoreFile::Query select(*store_, kMailboxOwner);
    select.bind(1, static_cast<int64_t>(id));
    return select.step() ? select.integer(0) : -1;
  }

  bool hasPassword(const std::string& name) {
    StoreFile::Query select(*store_, kPasswordByName);
    select.bind(1, name);
    return select.step();
  }

  int64_t entryNamed(const std::string& name) {
    StoreFile::Query select(*store_, kEntryByName);
    select.bind(1, name);
    return select.step() ? select.integer(0) : -1;
  }

  int64_t inboxMessage(const User& user) {
    StoreFile::Query select(*store_, kInboxMessage);
    select.bind(1, user.entryId);
    return select.step() ? select.integer(0) : 0;
  }

  // --- Checks and putting back --------------------------------------------

  // The working folder holds the fixture and saved attachments; the link
  // in it still points where it did, and nothing was made beside it. Saved
  // attachments go, and a replaced link comes back.
  void checkFiles() {
    const std::vector<std::string> top = rootFolder_->names();
    if (top != std::vector<std::string>{"work"}) {
      std::string listed;
      for (const auto& name : top) listed += " " + name;
      breach("a file was written outside the working folder:" + listed);
    }
    const std::string databaseName = postOffice_->databaseFile().filename().string();
    for (const std::string& name : poFolder_->names()) {
      if (name.rfind(databaseName, 0) != 0 && name != kBlobFolder && name != kSpaceReserve) {
        breach("a file was written into the post office: " + name);
      }
    }
    char target[PATH_MAX];
    const ssize_t linkLength = readlink(linked_.c_str(), target, sizeof target);
    if (linkLength < 0 ||
        std::string_view(target, static_cast<size_t>(linkLength)) != outside_.string()) {
      // Replacing the link is allowed; put it back for the next input.
      std::error_code error;
      fs::remove_all(linked_, error);
      fs::create_symlink(outside_, linked_);
    }
    for (const std::string& name : workFolder_->names()) {
      if (name != "attach.txt" && name != "linked") {
        std::error_code error;
        fs::remove_all(work_ / name, error);
      }
    }
    // A saved attachment may replace the file the fixture attaches.
    char content[64];
    ssize_t length = -1;
    const int fd = open(attachment_.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd >= 0) {
      length = read(fd, content, sizeof content);
      close(fd);
    }
    if (length < 0 || std::string_view(content, static_cast<size_t>(length)) != kAttachment) {
      std::error_code error;
      fs::remove_all(attachment_, error);
      fuzz::writeFile(attachment_, kAttachment);
    }
  }

  // The blob files of the fixture's messages, by name.
  std::map<std::string, std::string> readBlobs() {
    std::map<std::string, std::string> blobs;
    for (const std::string& name : blobFolder_->names()) {
      blobs[name] = fuzz::readFile(blobFolder_->path() / name);
    }
    return blobs;
  }

  // Removes the blob files an input made and puts back those it removed.
  void restoreBlobs() {
    size_t kept = 0;
    const fs::path& folder = blobFolder_->path();
    for (const std::string& name : blobFolder_->names()) {
      if (pristineBlobs_.count(name)) {
        ++kept;
      } else {
        std::error_code error;
        fs::remove_all(folder / name, error);
      }
    }
    if (kept == pristineBlobs_.size()) return;
    for (const auto& [name, content] : pristineBlobs_) {
      if (!fs::exists(folder / name)) fuzz::writeFile(folder / name, content);
    }
  }

  // The post office's own check, as its tool runs it.
  void runCheck() {
    std::string output;
    if (fuzz::runProgram({POSTRIX_PO_PATH, "check", poPath_}, &output) != 0) {
      breach("the post office check fails: " + output);
    }
  }

  // What the input did to the rows (in the tables named): the tables stay,
  // and each owner's data changes only by its own hand or an
  // administrator's. An administrator may remove a user, and with it the
  // user's lists and memberships.
  void checkRows(const std::set<int64_t>& actors, const std::set<std::string>& tables) {
    if (store_->integer(kTableCount) != tableCount_) breach("the post office's tables changed");
    if (actors.count(users_[0].entryId)) return;
    if (!tables.count("entries") && !tables.count("lists") && !tables.count("members") &&
        !tables.count("mailbox")) {
      return;
    }
    for (const auto& [owner, before] : pristinePrints_) {
      if (owner != 0 && actors.count(owner)) continue;
      if (print(owner) == before) continue;
      breach("the data of entry " + std::to_string(owner) + " changed though no session of " +
             (owner == 0 ? std::string("the administrator") : "its own") + " was used");
    }
  }

  static constexpr const char* kBlobFolder = "blobs";
  // The file the engine keeps free space in, for deletes on a full disk.
  static constexpr const char* kSpaceReserve = "postoffice.reserve";

  Tcl_Interp* interp_ = nullptr;
  bool inCommand_ = false;
  std::optional<testing::TempFolder> root_;  // holds work/ and nothing else
  std::optional<testing::TempPostOffice> postOffice_;
  std::string poPath_;
  fs::path work_, outside_, linked_;
  std::optional<Folder> rootFolder_, poFolder_, workFolder_, blobFolder_;
  std::string attachment_;
  std::unique_ptr<StoreFile> store_;
  User users_[3] = {
      {"admin", "adminpw", 0, {}}, {"alice", "alicepw", 0, {}}, {"bob", "bobpw", 0, {}}};
  std::map<std::string, int64_t> owners_;  // session id -> entry id of its user
  std::string stale_, opened_;
  int64_t messages_[3] = {0, 0, 0};
  int64_t removedMessage_ = 0;
  // The fixture as made, which every input starts from.
  int64_t tableCount_ = 0;
  int64_t mailboxUpTo_ = 0;
  std::map<int64_t, std::string> pristinePrints_;
  std::map<std::string, std::string> pristineBlobs_;
  fuzz::FuzzStats stats_;
};

Fixture::Fixture() {
  // Folders in memory where there are any: the engine syncs every commit.
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  root_.emplace();
  work_ = root_->path() / "work";
  outside_ = root_->path() / "outside";
  fs::create_directory(work_);
  postOffice_.emplace(users_[0].name, users_[0].password);
  poPath_ = postOffice_->pathText();
  rootFolder_.emplace(root_->path());
  poFolder_.emplace(postOffice_->path());
  workFolder_.emplace(work_);
  blobFolder_.emplace(postOffice_->path() / kBlobFolder);
  for (size_t i = 1; i < 3; ++i) postOffice_->addUser(users_[i].name, users_[i].password);
  store_ = std::make_unique<StoreFile>(postOffice_->databaseFile().string());
  for (User& user : users_) user.entryId = entryNamed(user.name);

  attachment_ = (work_ / "attach.txt").string();
  fuzz::writeFile(attachment_, kAttachment);
  // A link a saved attachment must replace, never write through.
  linked_ = work_ / "linked";
  fs::create_symlink(outside_, linked_);
  if (chdir(work_.c_str()) != 0) breach("cannot enter the working folder");

  Tcl_FindExecutable(nullptr);
  interp_ = Tcl_CreateInterp();
  if (Postrix_Init(interp_) != TCL_OK) breach(std::string("load: ") + Tcl_GetStringResult(interp_));
  // A command an input reaches by a name that does not exist goes to
  // unknown, which the trace then sees (as tclsh's would exec a program).
  Tcl_Eval(interp_, "proc unknown args {}");
  Tcl_CreateObjTrace(interp_, 0, 0, &Fixture::traceCommand, this, nullptr);
  openFixtureSessions();
  stale_ = fixtureCall({"prx_Open", poPath_, "alice", "alicepw"});
  fixtureCall({"prx_Close", stale_});

  User& admin = users_[0];
  User& alice = users_[1];
  User& bob = users_[2];
  fixtureCall({"prx_DirAddUsr", admin.session, "relay", "-asmtp:ops@example.org"});
  fixtureCall({"prx_GrpAdd", admin.session, "staff"});
  fixtureCall({"prx_GrpAddUsr", admin.session, "staff", "alice"});
  fixtureCall({"prx_GrpAdd", alice.session, "friends"});
  fixtureCall({"prx_GrpAddUsr", alice.session, "friends", "bob"});
  fixtureCall({"prx_MsgSend", bob.session, "alice", "removed", "gone", attachment_});
  removedMessage_ = inboxMessage(alice);
  fixtureCall({"prx_MsgDel", alice.session, std::to_string(removedMessage_)});
  fixtureCall({"prx_MsgSend", bob.session, "alice", "fixture", "hello", attachment_});
  messages_[1] = inboxMessage(alice);
  fixtureCall({"prx_MsgSend", alice.session, "bob", "fixture", "hello", attachment_});
  messages_[2] = inboxMessage(bob);

  tableCount_ = store_->integer(kTableCount);
  mailboxUpTo_ = store_->integer(kMaxMailboxId);
  pristinePrints_[0] = print(0);
  for (const User& user : users_) pristinePrints_[user.entryId] = print(user.entryId);
  pristineBlobs_ = readBlobs();
  store_->snapshot();
}

void Fixture::runInput(const uint8_t* data, size_t size) {
  const auto started = fuzz::FuzzStats::now();
  std::set<int64_t> actors;  // owners whose sessions the input used
  opened_.clear();
  uint32_t fnv = 2166136261u;
  for (size_t i = 0; i < size; ++i) fnv = (fnv ^ data[i]) * 16777619u;
  const bool mayHash = fnv % kHashingShare == 0;
  bool hashed = false;
  size_t start = 0;

  const std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t line = 0; line < kMaxLines && start <= text.size(); ++line) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> words;
    size_t at = start;
    while (words.size() < kMaxWords && at <= end) {
      size_t tab = text.find('\t', at);
      if (tab == std::string::npos || tab > end) tab = end;
      words.push_back(text.substr(at, tab - at));
      at = tab + 1;
    }
    start = end + 1;
    if (words.empty() || (words.size() == 1 && words[0].empty())) continue;
    words[0] = command(words[0]);
    for (size_t i = 1; i < words.size(); ++i) {
      const bool spelt = words[i].empty() || words[i][0] != '$';
      words[i] = expand(words[i]);
      if (i == 1 && spelt && owners_.count(words[i])) words[i] = kNeverOpened;
    }

    if (hashes(words)) {
      if (!mayHash || hashed) continue;
      hashed = true;
    }
    // The fixture's users stay: removing one would end the run's sessions.
    if (words[0] == "prx_DirDelUsr" && words.size() >= 3 && isFixtureUser(entryNamed(words[2]))) {
      continue;
    }
    if (words.size() >= 2) {
      if (auto owner = owners_.find(words[1]); owner != owners_.end()) {
        actors.insert(owner->second);
      }
    }
    const bool messageCommand = kMessageCommands.count(words[0]) && words.size() >= 3;
    const int64_t messageOwner = messageCommand ? mailboxOwner(words[2]) : -1;

    int code = 0;
    const std::string result = call(words, &code);

    if (messageCommand && code == TCL_OK) {
      auto owner = owners_.find(words[1]);
      if (owner == owners_.end() || owner->second != messageOwner) {
        breach(words[0] + " succeeded on message " + words[2] + " of entry " +
               std::to_string(messageOwner) + " in a session of another user");
      }
    }
    if (words[0] == "prx_Open" && code == TCL_OK && words.size() >= 3) {
      opened_ = result;
      owners_[result] = entryNamed(words[2]);
    }
    if (words[0] == "prx_Stop") {
      // Every session is gone and the service stopped: start again.
      owners_.clear();
      if (Postrix_Init(interp_) != TCL_OK) breach("cannot load again after prx_Stop");
      openFixtureSessions();
    } else if (words[0] == "prx_Close" && words.size() >= 2 && owners_.count(words[1])) {
      owners_.erase(words[1]);
      for (User& user : users_) {
        if (user.session == words[1]) signOn(user);
      }
    }
  }

  using Stats = fuzz::FuzzStats;
  Stats::Clock::time_point ends[Stats::kParts];
  ends[Stats::kCommands] = Stats::now();
  checkFiles();
  const bool changed = store_->changed();
  std::set<std::string> tables;
  if (changed) {
    tables = store_->changedTables();
    checkRows(actors, tables);
    if ((fnv >> 8) % kCheckShare == 0) {
      runCheck();
      tables = store_->changedTables();
    }
  }
  ends[Stats::kChecks] = Stats::now();
  if (changed) {
    store_->restore(tables);
    stats_.countRestore();
  }
  restoreBlobs();
  closeInputSessions();
  ends[Stats::kPuttingBack] = Stats::now();
  stats_.count(hashed, started, ends);
}

Fixture* fixture = nullptr;
fuzz::LeakWatch* leakWatch = nullptr;
// Where findings go: libFuzzer's -artifact_prefix, else the folder the
// process started in.
std::string artifactPrefix;

// Runs one input in the process's fixture, made on the first.
void runOne(const uint8_t* data, size_t size) {
  try {
    if (fixture == nullptr) {
      fixture = new Fixture();
      leakWatch = new fuzz::LeakWatch(
          [](const std::string& again) {
            fixture->runInput(reinterpret_cast<const uint8_t*>(again.data()), again.size());
          },
          artifactPrefix);
      std::atexit([] {
        leakWatch->finish();
        fixture->stats().print(stderr);
        fixture->removeFolders();
      });
    }
    fixture->runInput(data, size);
  } catch (const std::exception& error) {
    breach(error.what());
  }
}

}  // namespace

// The harness works in a folder of its own from the first input on: the
// paths libFuzzer is given (corpus folders, inputs, where findings go) are
// made absolute first, so that they still name what they named.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<std::string> args;
  static std::vector<char*> pointers;
  const std::string here = fs::current_path().string() + "/";
  artifactPrefix.clear();
  for (int i = 0; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    if (i > 0 && !arg.empty() && arg[0] != '-') {
      arg = fs::absolute(arg).string();
    } else {
      for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
        const size_t length = std::strlen(flag);
        if (arg.compare(0, length, flag) == 0 && arg.size() > length && arg[length] != '/') {
          arg = flag + here + arg.substr(length);
        }
      }
      if (arg.rfind("-artifact_prefix=", 0) == 0) artifactPrefix = arg.substr(17);
    }
    args.push_back(arg);
  }
  // libFuzzer's findings too go where it started, not into the folder the
  // harness works in.
  if (artifactPrefix.empty()) {
    artifactPrefix = here;
    args.push_back("-artifact_prefix=" + here);
  }
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(args.size());
  *argv = pointers.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runOne(data, size);
  leakWatch->ran(data, size);
  return 0;
}
