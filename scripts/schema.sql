-- Tables of the service's "host" database that the built parts read and
-- write. Safe to run again: existing tables are kept as they are.

-- System users (operators): the user cache and the password logins read them.
CREATE TABLE IF NOT EXISTS sys_users (
  FID varchar(64) NOT NULL,
  FPass varchar(255) NOT NULL DEFAULT '',
  FLevel varchar(16) NOT NULL DEFAULT '',
  PRIMARY KEY (FID)
) DEFAULT CHARSET=utf8mb4;

-- API keys: a key stands for its user until its end time.
CREATE TABLE IF NOT EXISTS users_key (
  fkey varchar(128) NOT NULL,
  fuser varchar(64) NOT NULL,
  fendtime datetime NOT NULL,
  PRIMARY KEY (fkey)
) DEFAULT CHARSET=utf8mb4;
