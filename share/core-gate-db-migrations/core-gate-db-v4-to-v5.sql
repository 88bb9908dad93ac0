-- Sensors whose registers were stored before the store kept access modes: the step that brought them
-- gave every configuration register write access. Each sensor listed here gets the access modes of its
-- profile's fields once ChirpStack gives the profile, and leaves the list; until then its configuration
-- registers take no write.

CREATE TABLE access_mode_backfill_pending (
    dev_eui TEXT PRIMARY KEY REFERENCES devices (dev_eui) ON DELETE CASCADE
);

INSERT INTO access_mode_backfill_pending (dev_eui)
    SELECT DISTINCT r.dev_eui FROM regs r JOIN devices d ON d.dev_eui = r.dev_eui WHERE r.is_config = 1;
