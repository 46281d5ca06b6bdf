// The post office engine from C++: make a post office, add a user, send
// them a message and list their inbox, through the engine's API alone
// (postoffice/engine/Engine.h), as a server or a tool would.
//
//   build/postrix-example DIR
//
// DIR must not exist or be empty. The passwords are made up for the run;
// nothing secret is written in the program.
#include <cstdio>
#include <random>
#include <string>

#include "postoffice/engine/Engine.h"

namespace engine = postrix::engine;

namespace {

std::string newPassword() {
  std::random_device random;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string adminPassword = newPassword();
  const std::string alicePassword = newPassword();
  try {
    if (!engine::initialize()) throw engine::EngineError(engine::Errc::kInsufficientMemory);

    // A new post office, and a connection to it for this thread.
    engine::PostOffice::create(dir, "postmaster", adminPassword);
    auto postOffice = engine::PostOffice::open(dir);
    engine::Session postmaster = engine::Session::signOn(*postOffice, "postmaster", adminPassword);

    engine::NewEntry alice;
    alice.name = "alice";
    alice.password = alicePassword;
    engine::Directory(postmaster).create(alice);

    // One transaction: alice's inbox and the postmaster's log, or nothing.
    engine::Draft draft(postmaster);
    draft.setSubject("Welcome to the post office");
    draft.addRecipient("alice");
    draft.addItem(62, "PO_TEXT", "", "Hello, Alice.");  // 62: a text note
    draft.send();

    engine::Session reader = engine::Session::signOn(*postOffice, "alice", alicePassword);
    engine::Mailbox inbox(reader);
    std::printf("%s's inbox, %lld unread:\n", reader.userName().c_str(),
                static_cast<long long>(inbox.unreadCount()));
    for (const engine::ListedMessage& message :
         inbox.list(engine::Place::kInbox, 0, 0, 100, 256)) {
      std::printf("  %lld\t%s\t%s\t%s\n", static_cast<long long>(message.id),
                  message.unread ? "unread" : "read", message.sender.c_str(),
                  message.subject.c_str());
      engine::Message opened = inbox.open(message.id);
      engine::ItemReader text = opened.openItem(0);
      std::string body(text.size(), '\0');
      body.resize(text.read(body.data(), body.size()));
      std::printf("  \t%s\n", body.c_str());
    }
  } catch (const engine::EngineError& error) {
    std::fprintf(stderr, "postrix-example: %s\n", error.what());
    return 1;
  }
  return 0;
}
