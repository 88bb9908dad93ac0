-- DevEUIs in one form: lower-case hex, as ChirpStack answers and as every way in now stores them. A
-- sensor stored twice, once in each case, keeps the rows stored in lower case (its registers go with
-- the other's device row through the cascades).

-- Rows of a device row and its register rows move together; the pending list follows at the end.
PRAGMA defer_foreign_keys = ON;

DELETE FROM regs
    WHERE dev_eui <> lower(dev_eui)
      AND EXISTS (SELECT 1 FROM regs AS kept
                  WHERE kept.dev_eui = lower(regs.dev_eui)
                    AND kept.codec_key = regs.codec_key
                    AND kept.is_config = regs.is_config
                    AND kept.is_metadata = regs.is_metadata);

DELETE FROM bacnet_backfill_pending
    WHERE dev_eui <> lower(dev_eui)
      AND EXISTS (SELECT 1 FROM devices WHERE devices.dev_eui = lower(bacnet_backfill_pending.dev_eui));

DELETE FROM devices
    WHERE dev_eui <> lower(dev_eui)
      AND EXISTS (SELECT 1 FROM devices AS kept WHERE kept.dev_eui = lower(devices.dev_eui));

UPDATE devices SET dev_eui = lower(dev_eui) WHERE dev_eui <> lower(dev_eui);
UPDATE regs SET dev_eui = lower(dev_eui) WHERE dev_eui <> lower(dev_eui);
UPDATE bacnet_backfill_pending SET dev_eui = lower(dev_eui) WHERE dev_eui <> lower(dev_eui);
