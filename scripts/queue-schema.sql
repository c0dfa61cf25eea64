-- The marks of the DB write queues' passes, on every database the queues
-- write to (the service's "host" and session-log databases). Each pass
-- writes one row in its own transaction, so a pass whose connection was lost
-- while it committed is run again only when it did not commit. The service
-- makes the table when it is missing and keeps it small (the marks of ended
-- passes are deleted, those a stopped process left are swept after a day).
-- Safe to run again.
CREATE TABLE IF NOT EXISTS db_queue_pass_marks (
  FPassID varchar(64) CHARACTER SET ascii NOT NULL,
  FTime datetime NOT NULL,
  PRIMARY KEY (FPassID),
  KEY FTime (FTime)
) ENGINE=InnoDB;
