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
//   - the post office's tables are all still there.
// A breach aborts, so libFuzzer keeps the input as a crash. The sanitizers
// catch the rest.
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
// Sessions are opened once. The commands that hash a password (signing on
// as a user that has one, an administrator's prx_DirSetUsrPW of an entry
// or prx_DirAddUsr with a password, and closing or stopping a fixture
// session, which then signs on again) take a tenth of a second: they run
// in one input of 32 (those whose FNV-1a hash is 0 modulo 32), at most
// once, and are passed over in the others.
#include <dirent.h>
#include <sys/stat.h>
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Commands.h"
#include "core/Reply.h"
#include "postoffice/engine/Password.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/sqlite/BlobFiles.h"
#include "postoffice/sqlite/ConsistencyCheck.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/DirectoryStore.h"
#include "postoffice/sqlite/Schema.h"
#include "postoffice/sqlite/SpaceReserve.h"

namespace fs = std::filesystem;
using namespace postrix;
using namespace postrix::engine;
using namespace postrix::sqlite;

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
// Entries or lists beyond these are removed between inputs, so listings
// stay short however long the run.
constexpr int64_t kMaxEntries = 200;
constexpr int64_t kMaxLists = 200;

[[noreturn]] void breach(const std::string& what) {
  std::fprintf(stderr, "\n*** SECURITY BREACH: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void writeFile(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    breach("cannot write " + path);
  }
  std::fclose(file);
}

struct User {
  const char* name;
  const char* password;
  int64_t entryId = 0;
  std::string hash;     // as stored when the fixture was made
  std::string session;  // the fixture session id
};

class Fixture {
 public:
  Fixture() {
    const char* shm = "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    std::string base = access(shm, W_OK) == 0 ? shm : (tmp && *tmp ? tmp : "/tmp");
    std::string pattern = base + "/postrix-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) breach("cannot make a temporary folder");
    root_ = pattern;
    po_ = root_ / "po";
    work_ = root_ / "work";
    fs::create_directory(work_);
    PostOffice::create(po_.string(), users_[0].name, users_[0].password);
    db_ = std::make_unique<Connection>((po_ / kDatabaseFileName).string());
    {
      DirectoryStore directory(*db_);
      users_[0].entryId = directory.findByName(users_[0].name)->id;
      for (size_t i = 1; i < 3; ++i) {
        DirectoryEntry entry;
        entry.name = users_[i].name;
        entry.passwordHash = hashPassword(users_[i].password);
        users_[i].entryId = directory.create(entry);
      }
      for (User& user : users_) user.hash = *directory.findById(user.entryId)->passwordHash;
      DirectoryEntry relay;
      relay.name = "relay";
      relay.type = 258;
      relay.tagText = "smtp:ops@example.org";
      directory.create(relay);
    }
    attachment_ = (work_ / "attach.txt").string();
    writeFile(attachment_, "attached bytes\n");
    // A link a saved attachment must replace, never write through.
    fs::create_symlink(root_ / "outside", work_ / "linked");
    if (chdir(work_.c_str()) != 0) breach("cannot enter the working folder");

    Tcl_FindExecutable(nullptr);
    interp_ = Tcl_CreateInterp();
    if (Postrix_Init(interp_) != TCL_OK)
      breach(std::string("load: ") + Tcl_GetStringResult(interp_));
    // A command an input reaches by a name that does not exist goes to
    // unknown, which the trace then sees (as tclsh's would exec a program).
    Tcl_Eval(interp_, "proc unknown args {}");
    Tcl_CreateObjTrace(interp_, 0, 0, &Fixture::traceCommand, this, nullptr);
    openFixtureSessions();
    stale_ = call({"prx_Open", po_.string(), "alice", "alicepw"});
    call({"prx_Close", stale_});
    call({"prx_GrpAdd", users_[0].session, "staff"});
    call({"prx_GrpAddUsr", users_[0].session, "staff", "alice"});
    call({"prx_GrpAdd", users_[1].session, "friends"});
    call({"prx_GrpAddUsr", users_[1].session, "friends", "bob"});
    tableCount_ = count(kTableCount);
  }

  // Removes the fixture's folder at a normal exit; a crash leaves it to be
  // looked at.
  void removeFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void runInput(const uint8_t* data, size_t size);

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

  void openFixtureSessions() {
    for (User& user : users_) {
      int code = 0;
      user.session = call({"prx_Open", po_.string(), user.name, user.password}, &code);
      if (code != TCL_OK) breach("fixture sign-on failed: " + user.session);
      owners_[user.session] = user.entryId;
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
        return "user4294967295";
      case 'P':
        return po_.string();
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

  // --- Checks -------------------------------------------------------------

  static constexpr const char* kTableCount = "SELECT count(*) FROM sqlite_master";
  static constexpr const char* kEntryCount = "SELECT count(*) FROM entries";
  static constexpr const char* kListCount = "SELECT count(*) FROM lists";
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
  static constexpr const char* kExtraEntries =
      "SELECT name FROM entries WHERE name NOT IN ('admin', 'alice', 'bob', 'relay')";
  static constexpr const char* kExtraLists =
      "SELECT owner, name FROM lists WHERE name NOT IN ('staff', 'friends')";

  int64_t count(const char* sql) {
    Statement select(*db_, sql);
    return select.step() ? select.columnInt(0) : 0;
  }

  std::string print(const char* sql, int64_t owner, int64_t upTo = 0) {
    Statement select(*db_, sql);
    select.bindInt(1, owner);
    if (sql == kMailboxPrint) select.bindInt(2, upTo);
    return select.step() ? select.columnText(0) : std::string();
  }

  // What each owner's data looks like; owner 0 is the directory and the
  // public lists, which only an administrator's session may change.
  std::map<int64_t, std::string> prints(int64_t mailboxUpTo) {
    std::map<int64_t, std::string> result;
    std::string directory;
    {
      Statement select(*db_, kDirectoryPrint);
      if (select.step()) directory = select.columnText(0);
    }
    result[0] = directory + "|" + print(kListsPrint, 0);
    for (const User& user : users_) {
      result[user.entryId] =
          print(kListsPrint, user.entryId) + "|" + print(kMailboxPrint, user.entryId, mailboxUpTo);
    }
    return result;
  }

  int64_t mailboxOwner(const std::string& idText) {
    uint32_t id = 0;
    if (!readMessageId(interp_, idText.c_str(), &id)) return -1;
    Statement select(*db_, kMailboxOwner);
    select.bindInt(1, id);
    return select.step() ? select.columnInt(0) : -1;
  }

  bool hasPassword(const std::string& name) {
    Statement select(*db_, kPasswordByName);
    select.bindText(1, name);
    return select.step();
  }

  int64_t entryNamed(const std::string& name) {
    Statement select(*db_, kEntryByName);
    select.bindText(1, name);
    return select.step() ? select.columnInt(0) : -1;
  }

  // The working folder holds the fixture and saved attachments; the link
  // in it still points where it did, and nothing was made there.
  void checkFiles() {
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(root_)) {
      top.insert(entry.path().filename().string());
    }
    if (top != std::set<std::string>{"po", "work"}) {
      std::string names;
      for (const auto& name : top) names += " " + name;
      breach("a file was written outside the working folder:" + names);
    }
    for (const auto& entry : fs::directory_iterator(po_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kDatabaseFileName, 0) != 0 && name != BlobFiles::kFolderName &&
          name != SpaceReserve::kFileName) {
        breach("a file was written into the post office: " + entry.path().string());
      }
    }
    std::error_code error;
    if (fs::read_symlink(work_ / "linked", error) != root_ / "outside") {
      // Replacing the link is allowed; put it back for the next input.
      fs::remove(work_ / "linked", error);
      fs::create_symlink(root_ / "outside", work_ / "linked");
    }
    // Saved attachments go, so the folder stays small.
    for (const auto& entry : fs::directory_iterator(work_)) {
      const std::string name = entry.path().filename().string();
      if (name != "attach.txt" && name != "linked") fs::remove_all(entry.path(), error);
    }
  }

  // Keeps the directory and the lists small, through the commands.
  void prune() {
    if (count(kEntryCount) > kMaxEntries) {
      std::vector<std::string> names;
      {
        Statement select(*db_, kExtraEntries);
        while (select.step()) names.push_back(select.columnText(0));
      }
      for (const std::string& name : names) call({"prx_DirDelUsr", users_[0].session, name});
    }
    if (count(kListCount) > kMaxLists) {
      std::vector<std::pair<int64_t, std::string>> lists;
      {
        Statement select(*db_, kExtraLists);
        while (select.step()) lists.emplace_back(select.columnInt(0), select.columnText(1));
      }
      for (const auto& [owner, name] : lists) {
        for (const User& user : users_) {
          if (owner == 0 ? &user == &users_[0] : owner == user.entryId) {
            call({"prx_GrpDel", user.session, name});
          }
        }
      }
    }
  }

  // Puts back a fixture user's password an input changed, so the fixture
  // can sign on again.
  void restorePasswords() {
    DirectoryStore directory(*db_);
    for (const User& user : users_) {
      auto entry = directory.findById(user.entryId);
      if (entry && entry->passwordHash != user.hash)
        directory.setPasswordHash(user.entryId, user.hash);
    }
  }

  // Each of alice and bob has a message in the inbox; sends another when
  // an input removed or moved it.
  void refreshMessages() {
    for (size_t i = 1; i < 3; ++i) {
      User& user = users_[i];
      if (messages_[i] != 0 && mailboxOwner(std::to_string(messages_[i])) == user.entryId) {
        continue;
      }
      if (messages_[i] != 0) removedMessage_ = messages_[i];
      int code = 0;
      call({"prx_MsgSend", users_[3 - i].session, user.name, "fixture", "hello", attachment_},
           &code);
      Statement select(*db_, kInboxMessage);
      select.bindInt(1, user.entryId);
      messages_[i] = select.step() ? select.columnInt(0) : 0;
    }
  }

  Tcl_Interp* interp_ = nullptr;
  bool inCommand_ = false;
  fs::path root_, po_, work_;
  std::string attachment_;
  std::unique_ptr<Connection> db_;
  User users_[3] = {{"admin", "adminpw", 0, {}, {}},
                    {"alice", "alicepw", 0, {}, {}},
                    {"bob", "bobpw", 0, {}, {}}};
  std::map<std::string, int64_t> owners_;  // session id -> entry id of its user
  std::string stale_, opened_;
  int64_t messages_[3] = {0, 0, 0};
  int64_t removedMessage_ = 0;
  int64_t tableCount_ = 0;
  uint64_t inputs_ = 0;
};

void Fixture::runInput(const uint8_t* data, size_t size) {
  prune();
  refreshMessages();
  const int64_t mailboxUpTo = count(kMaxMailboxId);
  const auto before = prints(mailboxUpTo);
  std::set<int64_t> actors;  // owners whose sessions the input used
  opened_.clear();
  uint32_t fnv = 2166136261u;
  for (size_t i = 0; i < size; ++i) fnv = (fnv ^ data[i]) * 16777619u;
  bool hashed = fnv % 32 != 0;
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
    for (size_t i = 1; i < words.size(); ++i) words[i] = expand(words[i]);

    if (hashes(words)) {
      if (hashed) continue;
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
    } else if (words[0] == "prx_Close" && words.size() >= 2 && isFixtureSession(words[1])) {
      owners_.erase(words[1]);
      for (User& user : users_) {
        if (user.session == words[1]) {
          int again = 0;
          user.session = call({"prx_Open", po_.string(), user.name, user.password}, &again);
          if (again != TCL_OK) breach("fixture sign-on failed: " + user.session);
          owners_[user.session] = user.entryId;
        }
      }
    }
  }

  checkFiles();
  if (count(kTableCount) != tableCount_) breach("the post office's tables changed");
  // An administrator may remove a user, and with it the user's lists and
  // memberships; otherwise each owner's data changes only by its own hand.
  const auto after = prints(mailboxUpTo);
  const bool administrator = actors.count(users_[0].entryId) > 0;
  for (const auto& [owner, print] : before) {
    if (after.at(owner) == print) continue;
    if (owner == 0 ? administrator : (administrator || actors.count(owner))) continue;
    breach("the data of entry " + std::to_string(owner) + " changed though no session of " +
           (owner == 0 ? std::string("the administrator") : "its own") + " was used");
  }
  restorePasswords();
  if (++inputs_ % 4096 == 0) {
    auto findings = checkConsistency(*db_);
    if (!findings.empty()) breach("the post office check fails: " + findings.front());
  }
}

Fixture* fixture = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fixture == nullptr) {
    fixture = new Fixture();
    std::atexit([] { fixture->removeFolder(); });
  }
  fixture->runInput(data, size);
  return 0;
}
