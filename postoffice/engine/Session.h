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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "message/Compose.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Recipients.h"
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
  // the directory. Reads nothing while the directory has not changed since
  // the user was last found (PostOffice::directoryMark, which this
  // connection's own sends leave alone), so it costs next to nothing on
  // every call.
  void checkUser();
  // The same against a directory mark the caller has just taken.
  void checkUser(const ChangeMark& now);
  // The user's name as stored, read again only after the directory
  // changed, as checkUser. Throws kUnknownUser.
  std::string userName();
  // Whether the user is the post office's administrator; read again only
  // after the directory changed, as checkUser.
  bool isAdministrator();

  // What name resolved to for this user (findRecipient), if it was
  // resolved with the directory and the lists as they stand at now, a
  // directoryMark just taken.
  const Recipient* knownRecipient(const std::string& name, const ChangeMark& now) const;
  // Keeps what name resolved to in a lookup made after the mark before was
  // taken; what was kept under another mark is forgotten.
  void rememberRecipient(const std::string& name, const Recipient& recipient,
                         const ChangeMark& before);

  // What the header of mail from this user takes from the directory: the
  // mail domain, the From and each recipient as To names it (nullopt: a
  // recipient gone), as found under the mark seen.
  struct Writing {
    using RecipientKey = std::tuple<int64_t, int64_t, int64_t, bool, std::string>;
    ChangeMark seen;
    bool found = false;  // domain and from found
    std::string domain;
    message::NamedAddress from;
    std::map<RecipientKey, std::optional<message::NamedAddress>> to;
  };
  // What is kept of it for the directory as it stands at now, a
  // directoryMark taken in the caller's transaction: all of it while the
  // directory is unchanged since it was found, else nothing.
  Writing& writing(const ChangeMark& now);

 private:
  PostOffice* postOffice_;
  int64_t userId_;
  ChangeMark userSeen_;   // taken before the user's entry was last found
  ChangeMark adminSeen_;  // taken before administrator_ was read
  bool administrator_ = false;
  ChangeMark nameSeen_;  // taken before name_ was read
  std::string name_;
  ChangeMark recipientsSeen_;  // taken before the names in recipients_ were resolved
  std::unordered_map<std::string, Recipient> recipients_;
  Writing writing_;
};

}  // namespace postrix::engine
