"""The tables the message commands add to the mailbox, beside `messages` (store.py):

- message_props: a message's (or its attachment's, `part` > 0) stored properties, one row per
  property id, the value in its serialised form (props.py);
- message_meta: a message's modification ids (`modid` changes with every change of the message,
  `content_modid` with its content) and, for a copy, the message it was copied from;
- counters: the mailbox-wide modification counter;
- search_criteria: a search folder's flags, scope and criteria as VYNSETSEARCH gave them;
- search_results: the messages a search folder shows (its own rows in `messages`, copies made
  when the folder is selected) and the real messages they stand for; flags changed on either
  side reach the other, and removing either removes both;
- submissions: every accepted VYNSUBMIT (sender, recipients, the MIME, the message named, the
  users it was delivered to).

Triggers keep them in step with `messages`, so that every command that adds, changes, moves or
removes a message row (including those that know nothing of these tables) leaves them right.
The search-result triggers find the other side's row through search_results and the key of
`messages`: a condition on `messages` itself would scan every message of the mailbox for each
changed or removed row, and a UID STORE of 10,000 messages would take tens of seconds. A mailbox
kept from before gets them afresh at its next start.
"""

SCHEMA = """
CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO counters VALUES ('modification', 1);
CREATE TABLE IF NOT EXISTS message_props (
  owner INTEGER NOT NULL, folder INTEGER NOT NULL, uid INTEGER NOT NULL,
  part INTEGER NOT NULL DEFAULT 0, id INTEGER NOT NULL, tag INTEGER NOT NULL, value BLOB NOT NULL,
  PRIMARY KEY (owner, folder, uid, part, id));
CREATE TABLE IF NOT EXISTS message_meta (
  owner INTEGER NOT NULL, folder INTEGER NOT NULL, uid INTEGER NOT NULL,
  modid INTEGER NOT NULL DEFAULT 1, content_modid INTEGER NOT NULL DEFAULT 1,
  source_owner INTEGER, source_folder INTEGER, source_uid INTEGER,
  source_modid INTEGER, source_content_modid INTEGER,
  PRIMARY KEY (owner, folder, uid));
CREATE TABLE IF NOT EXISTS search_criteria (
  owner INTEGER NOT NULL, folder INTEGER NOT NULL, flags BLOB NOT NULL, scope BLOB NOT NULL,
  criteria BLOB NOT NULL, PRIMARY KEY (owner, folder));
CREATE TABLE IF NOT EXISTS submissions (
  id INTEGER PRIMARY KEY, user TEXT NOT NULL, sender TEXT NOT NULL, recipients TEXT NOT NULL,
  form TEXT NOT NULL, owner INTEGER, folder INTEGER, uid INTEGER, mime BLOB NOT NULL,
  delivered TEXT NOT NULL, time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS search_results (
  owner INTEGER NOT NULL, folder INTEGER NOT NULL, uid INTEGER NOT NULL,
  real_owner INTEGER NOT NULL, real_folder INTEGER NOT NULL, real_uid INTEGER NOT NULL,
  PRIMARY KEY (owner, folder, uid), UNIQUE (owner, folder, real_owner, real_folder, real_uid));
CREATE INDEX IF NOT EXISTS search_results_real ON search_results (real_owner, real_folder, real_uid);
DROP TRIGGER IF EXISTS search_result_flags;
-- the update runs only for a message with a twin: two index look-ups spare most messages its
-- statement (a flag change of 10,000 messages spent most of its time there)
CREATE TRIGGER search_result_flags AFTER UPDATE OF flags ON messages
  WHEN OLD.flags IS NOT NEW.flags AND (
    EXISTS (SELECT 1 FROM search_results WHERE owner = NEW.owner AND folder = NEW.folder AND uid = NEW.uid)
    OR EXISTS (SELECT 1 FROM search_results
               WHERE real_owner = NEW.owner AND real_folder = NEW.folder AND real_uid = NEW.uid)) BEGIN
  UPDATE messages SET flags = NEW.flags WHERE flags IS NOT NEW.flags AND rowid IN (
    SELECT m.rowid FROM search_results s JOIN messages m
      ON m.owner = s.real_owner AND m.folder = s.real_folder AND m.uid = s.real_uid
      WHERE s.owner = NEW.owner AND s.folder = NEW.folder AND s.uid = NEW.uid
    UNION ALL SELECT m.rowid FROM search_results s JOIN messages m
      ON m.owner = s.owner AND m.folder = s.folder AND m.uid = s.uid
      WHERE s.real_owner = NEW.owner AND s.real_folder = NEW.folder AND s.real_uid = NEW.uid);
END;
DROP TRIGGER IF EXISTS search_result_removed;
CREATE TRIGGER search_result_removed AFTER DELETE ON messages BEGIN
  DELETE FROM messages WHERE rowid IN (
    SELECT m.rowid FROM search_results s JOIN messages m
      ON m.owner = s.real_owner AND m.folder = s.real_folder AND m.uid = s.real_uid
      WHERE s.owner = OLD.owner AND s.folder = OLD.folder AND s.uid = OLD.uid
    UNION ALL SELECT m.rowid FROM search_results s JOIN messages m
      ON m.owner = s.owner AND m.folder = s.folder AND m.uid = s.uid
      WHERE s.real_owner = OLD.owner AND s.real_folder = OLD.folder AND s.real_uid = OLD.uid);
  DELETE FROM search_results WHERE (owner = OLD.owner AND folder = OLD.folder AND uid = OLD.uid)
    OR (real_owner = OLD.owner AND real_folder = OLD.folder AND real_uid = OLD.uid);
END;
CREATE TRIGGER IF NOT EXISTS message_added AFTER INSERT ON messages BEGIN
  UPDATE counters SET value = value + 1 WHERE name = 'modification';
  INSERT OR REPLACE INTO message_meta (owner, folder, uid, modid, content_modid)
    SELECT NEW.owner, NEW.folder, NEW.uid, value, value FROM counters WHERE name = 'modification';
END;
CREATE TRIGGER IF NOT EXISTS message_flags_changed AFTER UPDATE OF flags ON messages
  WHEN OLD.flags IS NOT NEW.flags BEGIN
  UPDATE counters SET value = value + 1 WHERE name = 'modification';
  INSERT OR IGNORE INTO message_meta (owner, folder, uid) VALUES (NEW.owner, NEW.folder, NEW.uid);
  UPDATE message_meta SET modid = (SELECT value FROM counters WHERE name = 'modification')
    WHERE owner = NEW.owner AND folder = NEW.folder AND uid = NEW.uid;
END;
CREATE TRIGGER IF NOT EXISTS message_content_changed AFTER UPDATE OF mime ON messages BEGIN
  UPDATE counters SET value = value + 1 WHERE name = 'modification';
  INSERT OR IGNORE INTO message_meta (owner, folder, uid) VALUES (NEW.owner, NEW.folder, NEW.uid);
  UPDATE message_meta SET modid = (SELECT value FROM counters WHERE name = 'modification'),
    content_modid = (SELECT value FROM counters WHERE name = 'modification')
    WHERE owner = NEW.owner AND folder = NEW.folder AND uid = NEW.uid;
END;
CREATE TRIGGER IF NOT EXISTS message_removed AFTER DELETE ON messages BEGIN
  DELETE FROM message_props WHERE owner = OLD.owner AND folder = OLD.folder AND uid = OLD.uid;
  DELETE FROM message_meta WHERE owner = OLD.owner AND folder = OLD.folder AND uid = OLD.uid;
END;
CREATE TRIGGER IF NOT EXISTS message_moved AFTER UPDATE OF owner, folder, uid ON messages BEGIN
  UPDATE message_props SET owner = NEW.owner, folder = NEW.folder, uid = NEW.uid
    WHERE owner = OLD.owner AND folder = OLD.folder AND uid = OLD.uid;
  UPDATE message_meta SET owner = NEW.owner, folder = NEW.folder, uid = NEW.uid
    WHERE owner = OLD.owner AND folder = OLD.folder AND uid = OLD.uid;
  UPDATE search_results SET owner = NEW.owner, folder = NEW.folder, uid = NEW.uid
    WHERE owner = OLD.owner AND folder = OLD.folder AND uid = OLD.uid;
  UPDATE search_results SET real_owner = NEW.owner, real_folder = NEW.folder, real_uid = NEW.uid
    WHERE real_owner = OLD.owner AND real_folder = OLD.folder AND real_uid = OLD.uid;
END;
"""


def install(db):
    db.executescript(SCHEMA)
