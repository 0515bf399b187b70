-- A database as an earlier release left it: users without expire and note
-- (and with gender added before birth), callers without logoff, files
-- without unvalidated, and no statistics, event or questionnaire tables.
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  alias TEXT NOT NULL UNIQUE COLLATE NOCASE,
  real_name TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  password TEXT NOT NULL,
  level INTEGER NOT NULL DEFAULT 50,
  created INTEGER NOT NULL,
  last_on INTEGER NOT NULL DEFAULT 0,
  first_on INTEGER NOT NULL DEFAULT 0,
  calls INTEGER NOT NULL DEFAULT 0,
  calls_today INTEGER NOT NULL DEFAULT 0,
  minutes_today INTEGER NOT NULL DEFAULT 0,
  minutes_per_day INTEGER NOT NULL DEFAULT 240,
  posts INTEGER NOT NULL DEFAULT 0,
  uploads INTEGER NOT NULL DEFAULT 0,
  downloads INTEGER NOT NULL DEFAULT 0,
  today INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  charset TEXT NOT NULL DEFAULT 'auto',
  hotkeys INTEGER NOT NULL DEFAULT 1,
  pause INTEGER NOT NULL DEFAULT 1,
  expert INTEGER NOT NULL DEFAULT 0,
  cur_area TEXT NOT NULL DEFAULT '',
  cur_door_section TEXT NOT NULL DEFAULT '',
  cur_file_area TEXT NOT NULL DEFAULT '',
  protocol TEXT NOT NULL DEFAULT 'Z',
  editor TEXT NOT NULL DEFAULT 'line',
  flags1 TEXT NOT NULL DEFAULT '',
  flags2 TEXT NOT NULL DEFAULT '',
  flags3 TEXT NOT NULL DEFAULT '',
  flags4 TEXT NOT NULL DEFAULT '',
  exempt TEXT NOT NULL DEFAULT '',
  restrict_ TEXT NOT NULL DEFAULT '',
  credits INTEGER NOT NULL DEFAULT 0,
  upload_bytes INTEGER NOT NULL DEFAULT 0,
  download_bytes INTEGER NOT NULL DEFAULT 0,
  gender TEXT NOT NULL DEFAULT '',
  birth TEXT NOT NULL DEFAULT ''
);
CREATE TABLE msgs (
  id INTEGER PRIMARY KEY, area TEXT NOT NULL COLLATE NOCASE, num INTEGER NOT NULL,
  from_name TEXT NOT NULL, from_user INTEGER NOT NULL DEFAULT 0, to_name TEXT NOT NULL,
  to_user INTEGER NOT NULL DEFAULT 0, subject TEXT NOT NULL, date INTEGER NOT NULL,
  tz INTEGER NOT NULL DEFAULT 0, body TEXT NOT NULL, reply_to INTEGER NOT NULL DEFAULT 0,
  msgid TEXT NOT NULL DEFAULT '', reply_msgid TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL DEFAULT 'local', from_net TEXT NOT NULL DEFAULT '',
  to_net TEXT NOT NULL DEFAULT '', private INTEGER NOT NULL DEFAULT 0,
  read INTEGER NOT NULL DEFAULT 0, deleted INTEGER NOT NULL DEFAULT 0,
  extra TEXT NOT NULL DEFAULT '', imported INTEGER NOT NULL DEFAULT 0,
  ftn_exported INTEGER NOT NULL DEFAULT 0, qwk_exported INTEGER NOT NULL DEFAULT 0,
  UNIQUE(area, num));
CREATE TABLE files (
  id INTEGER PRIMARY KEY, area TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE,
  size INTEGER NOT NULL, description TEXT NOT NULL DEFAULT '', uploader TEXT NOT NULL DEFAULT '',
  date INTEGER NOT NULL, downloads INTEGER NOT NULL DEFAULT 0, UNIQUE(area, name));
CREATE TABLE callers (
  id INTEGER PRIMARY KEY, user INTEGER NOT NULL, alias TEXT NOT NULL, location TEXT NOT NULL,
  node INTEGER NOT NULL, conn TEXT NOT NULL, time INTEGER NOT NULL,
  peer TEXT NOT NULL DEFAULT '');
CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);

INSERT INTO users (id, alias, password, level, created, calls, location, gender, birth)
  VALUES (1, 'Sysop', '!', 99, 1600000000, 500, 'Here', 'm', '1970-01-01'),
         (2, 'Bob', '!', 50, 1650000000, 3, 'There', '', '');
INSERT INTO msgs (area, num, from_name, from_user, to_name, subject, date, body)
  VALUES ('general', 1, 'Sysop', 1, 'All', 'Hello', 1650000000, 'First post');
INSERT INTO files (area, name, size, uploader, date, downloads)
  VALUES ('uploads', 'GAME.ZIP', 1234, 'Bob', 1650000000, 7);
INSERT INTO callers (user, alias, location, node, conn, time, peer)
  VALUES (2, 'Bob', 'There', 1, 'Telnet', 1650000000, '192.0.2.1');
INSERT INTO kv (key, value) VALUES ('pw-nocase:2', '1');
