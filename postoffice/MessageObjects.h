// The handle objects of mail: a received message opened from a mailbox, and
// a draft being composed. Both belong to the session they were opened in and
// close with it.
#pragma once

#include <cstdint>
#include <utility>

#include "postoffice/HandleTable.h"
#include "postoffice/engine/Draft.h"
#include "postoffice/engine/Mailbox.h"

namespace postrix {

// What CloseMessage closes: a received message or a draft.
class MailObject : public HandleObject {
 public:
  using HandleObject::HandleObject;
};

// A received message: the engine's message, with the header and item list
// read when it was opened.
class MessageObject : public MailObject {
 public:
  MessageObject(Handle session, engine::Message message)
      : MailObject(session), message_(std::move(message)) {}

  engine::Message& message() { return message_; }

 private:
  engine::Message message_;
};

// A new message, reply or forward being composed: the engine's draft, which
// stores nothing until it is sent.
class DraftObject : public MailObject {
 public:
  DraftObject(Handle session, engine::Draft draft)
      : MailObject(session), draft_(std::move(draft)) {}

  engine::Draft& draft() { return draft_; }

 private:
  engine::Draft draft_;
};

}  // namespace postrix
