-- Each configuration downlink still to send is sent by one program. owner names the program whose
-- downlink worker claimed the row (in the transaction of the write it records, or when it takes the row
-- up): only that program sends it, and a row whose owner no longer runs is released for another. writes
-- counts the writes recorded on the row, so that a sender removes it only when no write came after the
-- one its downlink carried. recorded_at is when the oldest of them came (seconds since 1970, UTC).
-- Rows of an earlier version are nobody's: the first program that can send them takes them up.

ALTER TABLE pending_config_downlinks ADD COLUMN owner TEXT;
ALTER TABLE pending_config_downlinks ADD COLUMN writes INTEGER NOT NULL DEFAULT 1;
ALTER TABLE pending_config_downlinks ADD COLUMN recorded_at INTEGER;
