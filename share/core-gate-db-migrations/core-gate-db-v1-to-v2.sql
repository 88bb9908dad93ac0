-- BACnet objects of the registers. Registers stored before this step have none yet: their devices are
-- listed in bacnet_backfill_pending until their objects have been created from their sensor profiles.

CREATE TABLE bacnet_regs (
    reg_id INTEGER NOT NULL REFERENCES regs (id) ON DELETE CASCADE,
    object_type INTEGER NOT NULL,
    object_index_in_device INTEGER NOT NULL CHECK (object_index_in_device BETWEEN 0 AND 4294967295),
    object_index_global INTEGER NOT NULL CHECK (object_index_global BETWEEN 0 AND 4294967295),
    word_index INTEGER
);

CREATE INDEX bacnet_regs_reg_id_idx ON bacnet_regs (reg_id);

CREATE TABLE bacnet_backfill_pending (
    dev_eui TEXT PRIMARY KEY REFERENCES devices (dev_eui) ON DELETE CASCADE
);

INSERT INTO bacnet_backfill_pending (dev_eui)
    SELECT DISTINCT r.dev_eui FROM regs r JOIN devices d ON d.dev_eui = r.dev_eui;
