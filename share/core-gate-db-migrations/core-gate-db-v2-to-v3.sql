-- DevEUIs in one form: lower-case hex, as ChirpStack answers and as every way in now stores them. A
-- sensor stored under several spellings keeps one device row: the lower-case one when there is one,
-- else the newest. The registers of the other device rows go (with their Modbus and BACnet rows,
-- through the cascades); of registers under several spellings that no other device row owns, one per
-- field is kept, the kept device's first, then the lower-case one, then the newest. The pending lists
-- keep one row per sensor, the downlink list with the registers of every spelling.

-- Rows of a device row and its register rows move together; the pending lists follow at the end.
PRAGMA defer_foreign_keys = ON;

-- The spelling kept for each sensor that has a device row.
CREATE TEMP TABLE kept_dev_eui AS
    SELECT lower(d.dev_eui) AS dev_eui,
           (SELECT o.dev_eui FROM devices AS o WHERE lower(o.dev_eui) = lower(d.dev_eui)
            ORDER BY o.dev_eui = lower(o.dev_eui) DESC, o.rowid DESC LIMIT 1) AS spelling
    FROM devices AS d GROUP BY lower(d.dev_eui);

DELETE FROM regs
    WHERE dev_eui IN (SELECT d.dev_eui FROM devices AS d JOIN kept_dev_eui AS k
                      ON k.dev_eui = lower(d.dev_eui) AND k.spelling <> d.dev_eui)
       OR EXISTS (SELECT 1 FROM regs AS other
                  LEFT JOIN kept_dev_eui AS k ON k.dev_eui = lower(regs.dev_eui)
                  WHERE lower(other.dev_eui) = lower(regs.dev_eui)
                    AND other.id <> regs.id
                    AND other.codec_key = regs.codec_key
                    AND other.is_config = regs.is_config
                    AND other.is_metadata = regs.is_metadata
                    AND (other.dev_eui IS k.spelling, other.dev_eui = lower(other.dev_eui), other.id) >
                        (regs.dev_eui IS k.spelling, regs.dev_eui = lower(regs.dev_eui), regs.id));

DELETE FROM bacnet_backfill_pending
    WHERE EXISTS (SELECT 1 FROM bacnet_backfill_pending AS other
                  LEFT JOIN kept_dev_eui AS k ON k.dev_eui = lower(bacnet_backfill_pending.dev_eui)
                  WHERE lower(other.dev_eui) = lower(bacnet_backfill_pending.dev_eui)
                    AND other.rowid <> bacnet_backfill_pending.rowid
                    AND (other.dev_eui IS k.spelling, other.dev_eui = lower(other.dev_eui), other.rowid) >
                        (bacnet_backfill_pending.dev_eui IS k.spelling,
                         bacnet_backfill_pending.dev_eui = lower(bacnet_backfill_pending.dev_eui),
                         bacnet_backfill_pending.rowid));

DELETE FROM devices
    WHERE dev_eui NOT IN (SELECT spelling FROM kept_dev_eui);

UPDATE devices SET dev_eui = lower(dev_eui) WHERE dev_eui <> lower(dev_eui);
UPDATE regs SET dev_eui = lower(dev_eui) WHERE dev_eui <> lower(dev_eui);
UPDATE bacnet_backfill_pending SET dev_eui = lower(dev_eui) WHERE dev_eui <> lower(dev_eui);

-- The configuration downlinks still to send (kept by the bridge core's downlink worker, which makes the
-- table at its start when it is not there yet): one row per sensor, with the registers of every row.
CREATE TABLE IF NOT EXISTS pending_config_downlinks (
    dev_eui TEXT PRIMARY KEY NOT NULL,
    reg_ids TEXT NOT NULL DEFAULT ''
);

INSERT INTO pending_config_downlinks (dev_eui, reg_ids)
    SELECT lower(dev_eui), group_concat(reg_ids, ',') FROM pending_config_downlinks
    WHERE dev_eui <> lower(dev_eui) GROUP BY lower(dev_eui)
    ON CONFLICT (dev_eui) DO UPDATE SET reg_ids = reg_ids || ',' || excluded.reg_ids;

DELETE FROM pending_config_downlinks WHERE dev_eui <> lower(dev_eui);

DROP TABLE kept_dev_eui;
