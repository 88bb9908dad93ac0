-- Whether a client may write a register: the access mode of its mapping field, 0 "R" or 1 "R/W". A
-- write is taken only by a configuration register whose field gives write access. Registers stored
-- before this step kept no access mode; their configuration registers took writes then, and take none
-- until their access modes are set from their sensor's profile (the next step lists those sensors).

ALTER TABLE regs ADD COLUMN access_mode INTEGER NOT NULL DEFAULT 0;

UPDATE regs SET access_mode = 1 WHERE is_config = 1;
