// Session: a user signed on to a post office. Mailboxes, drafts, the
// directory and mailing lists act through one (Mailbox.h, Draft.h,
// Directory.h).
//
// A session is bound to its PostOffice and must not outlive it; it is used
// on that PostOffice's thread (Engine.h). The user may be removed from the
// directory while the session is open: the operations that open or change
// something check first and fail with kUnknownUser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Types.h"

namespace postrix::engine {

class Session {
 public:
  // Signs on to postOffice as the local user name (letter case aside) with
  // password. A password hash made with outdated settings is renewed
  // (committed; a failure to renew leaves the old one). Throws EngineError:
  // kUnknownUser for a name not in the directory, kRemoteUserNoLocalAccess
  // for an entry that is not a local user, kIncorrectPassword for a wrong
  // password or an entry without one; the store's errors.
  static Session signOn(PostOffice& postOffice, std::string_view name, std::string_view password);

  // A session of the user userId, for callers that checked the password.
  Session(PostOffice& postOffice, int64_t userId) : postOffice_(&postOffice), userId_(userId) {}

  PostOffice& postOffice() const { return *postOffice_; }
  // The user's entry id.
  int64_t userId() const { return userId_; }

  // Throws EngineError(kUnknownUser) once the user has been removed from
  // the directory. Reads nothing while nothing has been committed since the
  // user was last found (the change mark), so it costs next to nothing on
  // every call.
  void checkUser();
  // The user's name as stored. Throws kUnknownUser.
  std::string userName();
  // Whether the user is the post office's administrator; read again only
  // after a commit, as checkUser.
  bool isAdministrator();

 private:
  PostOffice* postOffice_;
  int64_t userId_;
  ChangeMark userSeen_;   // taken before the user's entry was last found
  ChangeMark adminSeen_;  // taken before administrator_ was read
  bool administrator_ = false;
};

}  // namespace postrix::engine
