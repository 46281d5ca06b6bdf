// The post office database's schema: making a new one and checking that an
// opened file is a post office this engine can serve.
//
// A post office database is marked by its SQLite application id and carries
// its schema version in user_version. A newer version than kSchemaVersion is
// refused as incompatible; a file without the mark is no post office; an
// older version is upgraded by upgradeSchema when a process opens it to
// write.
//
// Versions: 1, the first. 2 adds the name keys (name_key of entries, lists,
// members and folders, see Names.h) and keeps queued outbound mail when its
// entry is removed (outbound.entry_id becomes NULL; outbound.recipient keeps
// the entry's name). 3 adds the post office's mail domain (the setting
// kMailDomainSetting) and the local addresses of local users and public
// mailing lists (the addresses table, AddressStore.h), the standard form of
// each content (its Message-ID, References, skeleton and standard size,
// given to contents of earlier versions by the engine right after the
// upgrade), the answered flag of mailbox rows and the post office's id
// (kPostOfficeIdSetting). 4 adds mail taken in from outside: the part map,
// view and arrival time of a content whose one item is its exact bytes, and
// the digest of those bytes on its mailbox rows (Schema.cpp). 5 adds the
// IMAP view: each mailbox row's UID in
// its place (numbered in id order by the upgrade), its IMAP flags and
// keywords, the places' UIDVALIDITYs and highest UIDs (uid_places) and the
// subscriptions. 6 adds modification sequences (RFC 7162): each row's
// modseq and changed_modseq, and the UIDs that left each place (vanished);
// rows of earlier versions start at 1. 7 adds the relay's state of queued outbound mail: its
// attempts, last and next attempt and last error (outbound.attempts,
// last_attempt_at, next_attempt_at, last_error). 8 adds each list's posting
// setting (lists.posting: who may post to it from outside,
// engine::ListPosting). 12 keeps the UIDs that left a place within a span
// of modseqs and records below which modseq they are no longer all kept
// (vanished_floors, store/ImapStore.h). 13 gives a mailbox row added without
// its UID or modseq its numbers through the view mailbox_unnumbered, so that
// a row that has them runs no UPDATE of its own when it arrives. 14 records
// how many items each content has (contents.item_count, counted for the
// contents already there).
#pragma once

#include <cstdint>

namespace postrix::sqlite {

class Connection;

// The database file inside a post office folder.
inline constexpr const char* kDatabaseFileName = "postoffice.db";

inline constexpr int kSchemaVersion = 14;
// The first version with the addresses table, the mail domain, standard
// forms and answered flags.
inline constexpr int kFirstVersionWithAddresses = 3;
// The first version that keeps mail taken in from outside.
inline constexpr int kFirstVersionWithTakenIn = 4;
// The first version with UIDs, IMAP flags and subscriptions.
inline constexpr int kFirstVersionWithUids = 5;
// The first version with the lists' posting setting.
inline constexpr int kFirstVersionWithListPosting = 8;
// The first version with modification sequences.
inline constexpr int kFirstVersionWithModseqs = 6;
// The first version that bounds what vanished keeps (vanished_floors).
inline constexpr int kFirstVersionWithVanishedFloors = 12;
// The first version that records each content's item count.
inline constexpr int kFirstVersionWithItemCounts = 14;
// The key of the counter UIDVALIDITYs are given from in the settings table.
inline constexpr const char* kUidValidityCounter = "last_uid_validity";
// The key of the mail domain in the settings table.
inline constexpr const char* kMailDomainSetting = "mail_domain";
// The key of the post office's id in the settings table: 16 random hex
// digits made at create or at the upgrade to version 3.
inline constexpr const char* kPostOfficeIdSetting = "post_office_id";
// "PRXP": the application id of every post office database.
inline constexpr int32_t kApplicationId = 0x50525850;

// Creates every table and index of version kSchemaVersion on an empty
// database, sets the application id and version and switches the file to WAL
// journaling. Runs in its own transaction.
void createSchema(Connection& db);

// The schema version of the database (user_version).
int64_t schemaVersion(Connection& db);

// Gives every content that has no item count recorded (contents.item_count
// NULL) the count of its items, as the upgrade to version 14 does; in the
// caller's transaction.
void recordItemCounts(Connection& db);

// Throws EngineError: kIncompatibleVersion when the database was made by a
// newer engine, kDatabaseInaccessible when it is no post office database or
// cannot be read.
void checkSchema(Connection& db);

// Whether upgradeSchema would write: the database is of an older version,
// or lacks an index added since its version was made (entries_listing).
// A process that only reads can serve an older version without upgrading:
// what reads the tables asks schemaVersion where they differ.
bool schemaNeedsUpgrade(Connection& db);

// Brings a checked database to kSchemaVersion: each version's upgrade in
// turn in one transaction (foreign keys off while a table is rebuilt, as
// SQLite prescribes), then the indexes added to a version since it was
// first made. Writes only where something is missing. From version 1 it
// adds the name keys and fills them, and rebuilds the outbound table with
// its new reference to the entry; names that version allowed and version 2
// does not (two that fold alike, an entry and a list of one name) are kept
// as they are, for `postrix-po check` to report. From version 2 it adds the
// addresses table, sets the mail domain to the host's name (where that is a
// valid domain; otherwise none is set, and `check` says so) and gives every
// local user and then every public list, each in order of id, the first of
// the local parts derived from its name that no address before it holds.
// From version 3 it adds the columns of mail taken in (contents.part_map,
// view and received_at, mailbox.digest) and the digest index.
void upgradeSchema(Connection& db);

}  // namespace postrix::sqlite
