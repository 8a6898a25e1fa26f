"""The tables the message commands add to the mailbox, beside `messages` (store.py):

- message_props: a message's (or its attachment's, `part` > 0) stored properties, one row per
  property id, the value in its serialised form (props.py);
- message_meta: a message's modification ids (`modid` changes with every change of the message,
  `content_modid` with its content) and, for a copy, the message it was copied from;
- counters: the mailbox-wide modification counter;
- search_criteria: a search folder's flags, scope and criteria as VYNSETSEARCH gave them;
- submissions: every accepted VYNSUBMIT (sender, recipients, the MIME, the message named, the
  users it was delivered to).

Triggers keep them in step with `messages`, so that every command that adds, changes, moves or
removes a message row (including those that know nothing of these tables) leaves them right.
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
END;
"""


def install(db):
    db.executescript(SCHEMA)
