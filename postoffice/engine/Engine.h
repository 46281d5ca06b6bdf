// The post office engine's API: what the seam's adapter (PostOfficeService),
// postrix-po and every server call. Nothing above the engine reaches the
// storage interface (postoffice/store) or a backend (postoffice/sqlite).
//
//   Error.h      EngineError and Errc, the conditions operations fail on
//   Types.h      the value types: entries, lists, messages, items, marks
//   PostOffice.h a connection to one post office; making new ones; check
//   Session.h    a signed-on user
//   Mailbox.h    a user's mailbox; messages opened from it, read in chunks
//   Draft.h      composing and sending; items written in chunks
//   Directory.h  the directory and the mailing lists
//   Addresses.h  the mail domain and the addresses of users and lists
//   Files.h      the attachment and save-target files callers name
//   FolderView.h the mailbox as IMAP folders; mail clients' sign-in
//
// Threading contract:
//   - One engine connection per thread. A PostOffice, and every Session,
//     Mailbox, Message, Draft, Directory and MailingLists made through it,
//     is used by one thread at a time; a thread that needs the post office
//     opens a PostOffice of its own.
//   - No global mutable state. Two PostOffice objects share nothing in
//     memory, so threads with their own connections never contend inside
//     the engine; initialize() only starts the libraries, once.
//   - Many connections to one post office, in one process and across
//     processes: writes take the post office's lock briefly (a busy post
//     office is waited for, up to the store's busy timeout, and never
//     surfaces as an error while another writer is merely writing); a
//     reader sees only committed changes. The change mark tells each
//     connection cheaply whether anyone committed since it last looked.
//   - Objects hold references to the PostOffice and Session they came
//     from: those must outlive them.
//
// Every change an operation makes is committed before it returns;
// failures are EngineError (or std::bad_alloc) and leave nothing half
// done.
#pragma once

#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Directory.h"
#include "postoffice/engine/Draft.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/Files.h"
#include "postoffice/engine/FolderView.h"
#include "postoffice/engine/Mailbox.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Session.h"
#include "postoffice/engine/Types.h"
