-- Tables of the users and NTRIP accounts on the service's "host" database.
-- Safe to run again: existing tables are kept as they are. The session
-- tables (one a month and its twenty shards) are made by the service itself.
-- Account, bill and user lists answer every column of their rows, so a
-- column added here shows in those replies.

-- System users (operators) and mini-program customers (FID the phone
-- number): the user cache and the logins read them; utf8mb4 for nicknames.
CREATE TABLE IF NOT EXISTS sys_users (
  FID varchar(64) NOT NULL,
  FPass varchar(255) NOT NULL DEFAULT '',
  FLevel varchar(16) NOT NULL DEFAULT '',
  FName varchar(255) DEFAULT NULL,
  FData varchar(1024) DEFAULT NULL,
  FTempleText varchar(1024) DEFAULT NULL,
  PRIMARY KEY (FID)
) DEFAULT CHARSET=utf8mb4;

-- API keys: a key stands for its user until its end time.
CREATE TABLE IF NOT EXISTS users_key (
  fkey varchar(128) NOT NULL,
  fuser varchar(64) NOT NULL,
  fendtime datetime NOT NULL,
  PRIMARY KEY (fkey)
) DEFAULT CHARSET=utf8mb4;

-- NTRIP accounts; the key on FID refuses an account name twice. FIp holds
-- the package label, FSimNo the fees paid so far (texts, as sent; renewals
-- add to it in the database).
CREATE TABLE IF NOT EXISTS frontend_users (
  FID varchar(64) NOT NULL,
  FPass varchar(64) DEFAULT NULL,
  FState int DEFAULT 0,
  FStartTime datetime DEFAULT NULL,
  FExpireTime datetime DEFAULT NULL,
  FIp varchar(32) DEFAULT NULL,
  FSimNo varchar(32) DEFAULT NULL,
  FChargeCap varchar(32) DEFAULT NULL,
  FRemark varchar(255) DEFAULT NULL,
  FOwnerUserID varchar(64) DEFAULT NULL,
  FUpbuildUserID varchar(64) DEFAULT NULL,
  FDate datetime DEFAULT NULL,
  FLastUptime datetime DEFAULT NULL,
  FMaxOnline int DEFAULT NULL,
  FServiceList varchar(255) DEFAULT NULL,
  FChangePassNum int DEFAULT NULL,
  FType varchar(32) DEFAULT NULL,
  PRIMARY KEY (FID),
  KEY frontend_users_owner (FOwnerUserID)
) DEFAULT CHARSET=utf8mb4;

-- Bills: one row per opened account and one per renewal. Create_time is a
-- date-time at opening and a bare date at renewal, kept as written; texts
-- are stored as the client sent them.
CREATE TABLE IF NOT EXISTS xcx_bill_records (
  AccountNumber varchar(64) DEFAULT NULL,
  password varchar(64) DEFAULT NULL,
  batch_num varchar(16) DEFAULT NULL,
  activate_account varchar(16) DEFAULT NULL,
  recharge_duration varchar(32) DEFAULT NULL,
  fees varchar(32) DEFAULT NULL,
  remarks varchar(255) DEFAULT NULL,
  Phonenumber varchar(64) DEFAULT NULL,
  Create_time varchar(19) DEFAULT NULL,
  Opening_time datetime DEFAULT NULL,
  Expire_time datetime DEFAULT NULL,
  KEY xcx_bill_records_owner (Phonenumber, Create_time)
) DEFAULT CHARSET=utf8mb4;
