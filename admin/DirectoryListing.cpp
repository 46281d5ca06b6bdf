// The directory listing commands: prx_DirList and prx_DirInfo.
//
// Both read an entry through the same four attributes (name, TaggedText,
// comment, type code) and print them as four list elements. Each command has
// its own static buffers, refilled by every call.
#include <tcl.h>

#include "admin/EntryTypes.h"
#include "core/Commands.h"
#include "core/Reply.h"
#include "core/Session.h"
#include "service/MessagingService.h"
#include "service/Selectors.h"

namespace postrix {

namespace {

// One entry's attributes as GetEntryAttributes fills them, with the block
// of four descriptors that points at them.
struct EntryAttributes {
  char name[1024];
  TaggedText taggedText;
  char comment[256];
  uint32_t typeCode;
  AttributeDescriptor block[4];
};

EntryAttributes listAttributes;
EntryAttributes infoAttributes;

// prx_DirList's enumeration block: the reference of the one row asked for.
EntryRef listedEntry;
AttributeDescriptor enumerationBlock[1];

void fillAttributeBlock(EntryAttributes* entry) {
  entry->block[0] = {kSelectorName, sizeof entry->name, entry->name};
  entry->block[1] = {kSelectorTaggedText, sizeof entry->taggedText, &entry->taggedText};
  entry->block[2] = {kSelectorComment, sizeof entry->comment, entry->comment};
  entry->block[3] = {kSelectorEntryType, sizeof entry->typeCode, &entry->typeCode};
}

// Ends every text of entry within its buffer, so a text the service left
// unterminated is cut rather than read past.
void terminateTexts(EntryAttributes* entry) {
  entry->name[sizeof entry->name - 1] = '\0';
  entry->taggedText.text[sizeof entry->taggedText.text - 1] = '\0';
  entry->comment[sizeof entry->comment - 1] = '\0';
}

// Appends the four elements of one entry: name, TaggedText text, comment
// and type letter.
void appendEntry(Tcl_Interp* interp, const EntryAttributes& entry) {
  appendListElement(interp, entry.name);
  appendListElement(interp, entry.taggedText.text);
  appendListElement(interp, entry.comment);
  appendListElement(interp, entryTypeLetter(entry.typeCode));
}

}  // namespace

/*
 * prx_DirList sessionId ?typeLetter?
 *
 * Lists the directory one entry at a time. A single argument after the
 * session id selects one entry type by its first character; "N" selects the
 * local users ("L") and prints their names only. With two or more words
 * after the session id every entry is listed.
 *
 * Results: a flat list, four elements per entry (name, TaggedText text,
 * comment, type letter) or, with "N", one (the name); or an error text,
 * which replaces any entries already listed.
 *
 * Side effects: none beyond the static buffers.
 */
int prxDirListCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 2) return errorResult(interp, "Wrong args. Expected session id");
  SessionRecord* session = findSession(argv[1]);
  if (!session) return errorResult(interp, "Error. session not open.");

  bool filtered = false;
  uint32_t filter = 0;
  bool namesOnly = false;
  if (argc == 3) {
    if (argv[2][0] == 'N') {
      filtered = true;
      filter = kTypeLocalUser;
      namesOnly = true;
    } else if (entryTypeCode(argv[2][0], &filter)) {
      filtered = true;
    } else {
      return errorResult(interp, {"Unknown arg '", argv[2], "' .Should be L,a,p,P,r,R or N "});
    }
  }

  MessagingService& service = messagingService();
  enumerationBlock[0] = {kSelectorRef, sizeof listedEntry, &listedEntry};
  fillAttributeBlock(&listAttributes);
  Position position = 0;
  uint16_t rowCount = 1;
  uint16_t more = 0;
  Tcl_ResetResult(interp);
  do {
    StatusCode status = service.EnumerateAddressBookEntries(
        session->directory, 0, nullptr, &position, 1, 1, enumerationBlock, &rowCount,
        kClassDirectoryEntry, 0, &more);
    if (status != 0) return statusError(interp, "Error. Getting directory. ", status);
    // A reply without a row wrote no reference; it ends the listing even if
    // it claims more rows follow.
    if (rowCount == 0) break;

    status = service.GetEntryAttributes(session->directory, listedEntry, nullptr, 4,
                                        listAttributes.block);
    if (status != 0) return statusError(interp, "Error. Getting directory name. ", status);
    terminateTexts(&listAttributes);
    if (filtered && listAttributes.typeCode != filter) continue;
    if (namesOnly) {
      appendListElement(interp, listAttributes.name);
    } else {
      appendEntry(interp, listAttributes);
    }
  } while (more != 0);
  return TCL_OK;
}

/*
 * prx_DirInfo sessionId entryName
 *
 * Shows one directory entry, named by text.
 *
 * Results: a list of four elements (the name as the directory holds it, the
 * TaggedText text, the comment and the type letter), or an error text.
 *
 * Side effects: none beyond the static buffers.
 */
int prxDirInfoCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 3) return errorResult(interp, "Wrong args. Expected session id, Entry name");
  SessionRecord* session = findSession(argv[1]);
  if (!session) return errorResult(interp, "Error. session not open.");

  fillAttributeBlock(&infoAttributes);
  StatusCode status = messagingService().GetEntryAttributes(session->directory, 0, argv[2], 4,
                                                            infoAttributes.block);
  if (status != 0) return statusError(interp, "Error. Getting directory name. ", status);
  terminateTexts(&infoAttributes);
  Tcl_ResetResult(interp);
  appendEntry(interp, infoAttributes);
  return TCL_OK;
}

}  // namespace postrix
