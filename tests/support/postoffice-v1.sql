-- A post office of schema version 1, as that version of the engine made it
-- (the output of sqlite3's .dump, with the marks the engine sets added), for
-- the tests of the upgrade to version 2. Signing on: postmaster/pmpw (the
-- administrator), alice/alicepw, carol/carolpw, åsa/asapw, ÅSA/asa2pw.
--
-- It holds what version 1 allowed and version 2 refuses: the users 'åsa'
-- and 'ÅSA' (version 1 compared ASCII letters alone without regard to case),
-- the user 'carol' beside the public list 'CAROL', and alice's folders 'Åsa'
-- and 'åsa'. The gateway entry 'relay' has two messages queued, and the
-- outbound ids went up to 5 before (sqlite_sequence), as if three had left.
PRAGMA page_size = 1024;
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value
);
INSERT INTO settings VALUES('administrator','postmaster');
CREATE TABLE entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  type INTEGER NOT NULL DEFAULT 45,
  tag_number INTEGER NOT NULL DEFAULT 0,
  tag_text TEXT NOT NULL DEFAULT '',
  comment TEXT NOT NULL DEFAULT '',
  password_hash TEXT
);
INSERT INTO entries VALUES(1,'postmaster',45,0,'','','$argon2id$v=19$m=65536,t=2,p=1$fh0tl4qLiKVpy9U+IMAGEA$w9MW8mu+FxRPjsg7n04xfAd/3k2tl/uk4Q1Wy9/uER4');
INSERT INTO entries VALUES(2,'alice',45,0,'','Alice A','$argon2id$v=19$m=65536,t=2,p=1$My8zreT7U6z3ySO3SCQ09Q$Wmya+PbzB2CaPJACiL3Z7tBD07VT1g5gMA4wToKZoBM');
INSERT INTO entries VALUES(3,'carol',45,0,'','','$argon2id$v=19$m=65536,t=2,p=1$U3fiMH4YNyLUy8v8AhtEag$XZFzGj32pM9qn5Wt2eOGYZie8s036+ZakVM8TuXRwak');
INSERT INTO entries VALUES(4,'åsa',45,0,'','','$argon2id$v=19$m=65536,t=2,p=1$sBCG97Jf1e13Zrcbl+Qpew$gs1MmkFBuyVj0gJjS+DNIH9/z7J0fnLLSV6xZ9mTgG4');
INSERT INTO entries VALUES(5,'ÅSA',45,0,'','','$argon2id$v=19$m=65536,t=2,p=1$S02ViG42c7scPMpj4BhAPg$1StEVPtabc3bbRFhhYUs8pmZQzNEEdChLkvZd/+vxAM');
INSERT INTO entries VALUES(6,'relay',258,11,'smtp:ops@example.org','mail gateway',NULL);
CREATE TABLE lists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  UNIQUE (owner, name)
);
INSERT INTO lists VALUES(1,0,'CAROL');
INSERT INTO lists VALUES(2,0,'staff');
INSERT INTO lists VALUES(3,2,'friends');
CREATE TABLE members (
  id INTEGER PRIMARY KEY,
  list_id INTEGER NOT NULL REFERENCES lists(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  entry_id INTEGER REFERENCES entries(id) ON DELETE CASCADE,
  sublist_id INTEGER REFERENCES lists(id) ON DELETE CASCADE,
  CHECK ((entry_id IS NULL) <> (sublist_id IS NULL))
);
INSERT INTO members VALUES(1,1,'alice',2,NULL);
INSERT INTO members VALUES(2,2,'relay',6,NULL);
INSERT INTO members VALUES(3,2,'åsa',4,NULL);
INSERT INTO members VALUES(4,3,'ÅSA',5,NULL);
CREATE TABLE contents (
  id INTEGER PRIMARY KEY,
  sender_id INTEGER NOT NULL DEFAULT 0,
  sender TEXT NOT NULL,
  subject TEXT NOT NULL,
  sent_at INTEGER NOT NULL,  -- seconds since 1970-01-01 UTC
  holders INTEGER NOT NULL DEFAULT 0
);
INSERT INTO contents VALUES(1,2,'alice','Order',1798067841,2);
INSERT INTO contents VALUES(2,2,'alice','Staff news',1798067841,3);
INSERT INTO contents VALUES(3,1,'postmaster','One',1798067841,2);
INSERT INTO contents VALUES(4,1,'postmaster','Two',1798067841,2);
INSERT INTO contents VALUES(5,1,'postmaster','Three',1798067841,2);
CREATE TABLE blobs (
  id INTEGER PRIMARY KEY,
  size INTEGER NOT NULL,
  file TEXT NOT NULL UNIQUE,
  holders INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE items (
  content_id INTEGER NOT NULL REFERENCES contents(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  class INTEGER NOT NULL,
  type_name TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  data BLOB,
  blob_id INTEGER,
  PRIMARY KEY (content_id, seq),
  CHECK ((data IS NULL) <> (blob_id IS NULL))
) WITHOUT ROWID;
INSERT INTO items VALUES(1,0,62,'PO_TEXT','Text_Item',19,X'54656e207361636b73206f6620666c6f75722e',NULL);
INSERT INTO items VALUES(2,0,62,'PO_TEXT','Text_Item',12,X'48656c6c6f2073746166662e',NULL);
INSERT INTO items VALUES(3,0,62,'PO_TEXT','Text_Item',5,X'6669727374',NULL);
INSERT INTO items VALUES(4,0,62,'PO_TEXT','Text_Item',6,X'7365636f6e64',NULL);
INSERT INTO items VALUES(5,0,62,'PO_TEXT','Text_Item',5,X'7468697264',NULL);
CREATE TABLE released_files (
  name TEXT PRIMARY KEY
);
CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  owner INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  UNIQUE (owner, name)
);
INSERT INTO folders VALUES(1,2,'Åsa');
INSERT INTO folders VALUES(2,2,'åsa');
CREATE TABLE mailbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  category INTEGER NOT NULL,
  folder_id INTEGER,
  content_id INTEGER NOT NULL,
  unread INTEGER NOT NULL
);
INSERT INTO mailbox VALUES(1,2,83,NULL,1,0);
INSERT INTO mailbox VALUES(2,4,58,NULL,2,1);
INSERT INTO mailbox VALUES(3,2,83,NULL,2,0);
INSERT INTO mailbox VALUES(4,2,256,1,3,1);
INSERT INTO mailbox VALUES(5,1,83,NULL,3,0);
INSERT INTO mailbox VALUES(6,2,256,2,4,1);
INSERT INTO mailbox VALUES(7,1,83,NULL,4,0);
INSERT INTO mailbox VALUES(8,2,58,NULL,5,1);
INSERT INTO mailbox VALUES(9,1,83,NULL,5,0);
CREATE TABLE outbound (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entry_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  address TEXT NOT NULL,
  content_id INTEGER NOT NULL,
  queued_at INTEGER NOT NULL
);
INSERT INTO outbound VALUES(1,6,'smtp:ops@example.org',1,1798067841);
INSERT INTO outbound VALUES(2,6,'smtp:ops@example.org',2,1798067841);
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence VALUES('entries',6);
INSERT INTO sqlite_sequence VALUES('lists',3);
INSERT INTO sqlite_sequence VALUES('outbound',5);
INSERT INTO sqlite_sequence VALUES('mailbox',9);
CREATE INDEX members_listing ON members(list_id, name);
CREATE UNIQUE INDEX members_entry ON members(list_id, entry_id) WHERE entry_id IS NOT NULL;
CREATE UNIQUE INDEX members_sublist ON members(list_id, sublist_id) WHERE sublist_id IS NOT NULL;
CREATE INDEX members_by_entry ON members(entry_id) WHERE entry_id IS NOT NULL;
CREATE INDEX members_by_sublist ON members(sublist_id) WHERE sublist_id IS NOT NULL;
CREATE INDEX mailbox_listing ON mailbox(owner, category, folder_id, id, unread, content_id);
CREATE INDEX outbound_by_entry ON outbound(entry_id);
CREATE TRIGGER mailbox_holds_content AFTER INSERT ON mailbox
BEGIN
  UPDATE contents SET holders = holders + 1 WHERE id = NEW.content_id;
END;
CREATE TRIGGER mailbox_releases_content AFTER DELETE ON mailbox
BEGIN
  UPDATE contents SET holders = holders - 1 WHERE id = OLD.content_id;
  DELETE FROM contents WHERE id = OLD.content_id AND holders <= 0;
END;
CREATE TRIGGER outbound_holds_content AFTER INSERT ON outbound
BEGIN
  UPDATE contents SET holders = holders + 1 WHERE id = NEW.content_id;
END;
CREATE TRIGGER outbound_releases_content AFTER DELETE ON outbound
BEGIN
  UPDATE contents SET holders = holders - 1 WHERE id = OLD.content_id;
  DELETE FROM contents WHERE id = OLD.content_id AND holders <= 0;
END;
CREATE TRIGGER message_keeps_content BEFORE UPDATE OF content_id ON mailbox
BEGIN
  SELECT RAISE(ABORT, 'a message keeps its content');
END;
CREATE TRIGGER outbound_keeps_content BEFORE UPDATE OF content_id ON outbound
BEGIN
  SELECT RAISE(ABORT, 'a queued message keeps its content');
END;
CREATE TRIGGER item_holds_blob AFTER INSERT ON items WHEN NEW.blob_id IS NOT NULL
BEGIN
  UPDATE blobs SET holders = holders + 1 WHERE id = NEW.blob_id;
END;
CREATE TRIGGER item_releases_blob AFTER DELETE ON items WHEN OLD.blob_id IS NOT NULL
BEGIN
  UPDATE blobs SET holders = holders - 1 WHERE id = OLD.blob_id;
  DELETE FROM blobs WHERE id = OLD.blob_id AND holders <= 0;
END;
CREATE TRIGGER item_keeps_blob BEFORE UPDATE OF blob_id ON items
BEGIN
  SELECT RAISE(ABORT, 'an item keeps its blob');
END;
CREATE TRIGGER blob_releases_file AFTER DELETE ON blobs
BEGIN
  INSERT OR IGNORE INTO released_files(name) VALUES (OLD.file);
END;
CREATE INDEX entries_listing ON entries(name, id, type, tag_number, tag_text, comment);
COMMIT;
PRAGMA application_id = 1347573840;
PRAGMA user_version = 1;
