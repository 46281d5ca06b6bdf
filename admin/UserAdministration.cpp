// The directory maintenance commands: prx_DirAddUsr, prx_DirDelUsr and
// prx_DirSetUsrPW. All three work only in an administrator session and
// name the entry by text.
#include <tcl.h>

#include <cstring>

#include "admin/EntryTypes.h"
#include "core/Commands.h"
#include "core/Reply.h"
#include "core/Session.h"
#include "service/MessagingService.h"
#include "service/Selectors.h"
#include "service/StatusCode.h"

namespace postrix {

namespace {

// The TaggedText number of an entry that is not a local user.
constexpr uint32_t kTaggedTextNumber = 11;

// prx_DirAddUsr's new-entry block and the values it points at. A call sends
// a leading run of the five descriptors: name, type code, TaggedText,
// comment, password.
uint32_t newEntryType;
TaggedText newEntryTaggedText;
AttributeDescriptor newEntryBlock[5];

// prx_DirSetUsrPW's password block.
AttributeDescriptor passwordBlock[1];

// The checks every command here makes after its argument count: an open
// session, then an administrator one. Answers the session, or null with the
// error text set.
SessionRecord* administratorSession(Tcl_Interp* interp, const char* id) {
  SessionRecord* session = findSession(id);
  if (!session) {
    errorResult(interp, "Error. session not open.");
  } else if (session->isAdmin != 1) {
    errorResult(interp, "Error. Must be Admin session!");
    session = nullptr;
  }
  return session;
}

// Texts handed to the service are the argument strings themselves.
void* textValue(const char* text) { return const_cast<char*>(text); }

}  // namespace

/*
 * prx_DirAddUsr sessionId name ?typeFlag? ?comment? ?password?
 *
 * Adds a directory entry. A third argument beginning with "-" is a type
 * flag: its second character is a type letter and, for every type but "L",
 * the characters after it become the entry's TaggedText text (number 11).
 * Without a flag the entry is a local user ("L"). The comment is sent only
 * when the command has exactly five words, the password too only when it
 * has exactly six.
 *
 * Results: "ok." or an error text.
 *
 * Side effects: creates the entry in the directory.
 */
int prxDirAddUsrCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 3) return errorResult(interp, "Wrong args. Expected session id, Name");
  SessionRecord* session = administratorSession(interp, argv[1]);
  if (!session) return TCL_ERROR;

  newEntryType = kTypeLocalUser;
  if (argc > 3 && argv[3][0] == '-' && !entryTypeCode(argv[3][1], &newEntryType)) {
    return errorResult(interp, {"Unknown arg 3 '", argv[3], "' .Should be L,a,p,P,r,or R "});
  }

  uint16_t count;
  if (newEntryType != kTypeLocalUser) {
    const char* text = argv[3] + 2;
    const size_t length = std::strlen(text);
    if (length >= sizeof newEntryTaggedText.text) {
      return statusError(interp, "Error. Adding user name. ", kNameTooLong);
    }
    newEntryTaggedText.number = kTaggedTextNumber;
    std::memcpy(newEntryTaggedText.text, text, length + 1);
    count = 3;
  } else {
    // A local user carries no TaggedText of its own; with five or six words
    // it is sent, and must not carry what an earlier entry left here.
    newEntryTaggedText.number = 0;
    newEntryTaggedText.text[0] = '\0';
    count = 1;
  }
  if (argc == 5) count = 4;
  if (argc == 6) count = 5;

  newEntryBlock[0] = {kSelectorName, 4, textValue(argv[2])};
  newEntryBlock[1] = {kSelectorEntryType, sizeof newEntryType, &newEntryType};
  newEntryBlock[2] = {kSelectorTaggedText, sizeof newEntryTaggedText, &newEntryTaggedText};
  newEntryBlock[3] = {kSelectorComment, 4, argc > 4 ? textValue(argv[4]) : nullptr};
  newEntryBlock[4] = {kSelectorPassword, 4, argc > 5 ? textValue(argv[5]) : nullptr};

  StatusCode status = messagingService().CreateEntry(session->directory, kClassDirectoryEntry,
                                                     count, newEntryBlock);
  if (status != 0) return statusError(interp, "Error. Adding user name. ", status);
  return okResult(interp);
}

/*
 * prx_DirDelUsr sessionId name
 *
 * Results: "ok." or an error text naming the entry.
 *
 * Side effects: removes the named entry from the directory.
 */
int prxDirDelUsrCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 3) return errorResult(interp, "Wrong args. Expected session id, User");
  SessionRecord* session = administratorSession(interp, argv[1]);
  if (!session) return TCL_ERROR;

  StatusCode status = messagingService().RemoveEntry(session->directory, 0, argv[2]);
  if (status != 0) return statusError(interp, {"Error. Deleting user ", argv[2], ". "}, status);
  return okResult(interp);
}

/*
 * prx_DirSetUsrPW sessionId name password
 *
 * Results: "ok." or an error text.
 *
 * Side effects: replaces the password of the named entry.
 */
int prxDirSetUsrPWCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 4) return errorResult(interp, "Wrong args. Expected session id, User, Password");
  SessionRecord* session = administratorSession(interp, argv[1]);
  if (!session) return TCL_ERROR;

  passwordBlock[0] = {kSelectorPassword, 4, textValue(argv[3])};
  StatusCode status =
      messagingService().UpdateEntryAttributes(session->directory, 0, argv[2], 1, passwordBlock);
  if (status != 0) return statusError(interp, "Error. Adding setting password. ", status);
  return okResult(interp);
}

}  // namespace postrix
