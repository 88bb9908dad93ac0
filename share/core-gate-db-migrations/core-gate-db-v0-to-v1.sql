-- Bridge register store, first schema: devices, their registers and the Modbus words of each register.

CREATE TABLE devices (
    dev_eui TEXT NOT NULL UNIQUE,
    is_tavrin INTEGER NOT NULL DEFAULT 0,
    dev_idx_in_brand INTEGER NOT NULL CHECK (dev_idx_in_brand >= 0),
    rssi INTEGER,
    snr INTEGER,
    last_seen INTEGER,
    -- One index per device within its brand: it fixes the device's Modbus block and BACnet instance.
    UNIQUE (is_tavrin, dev_idx_in_brand)
);

-- AUTOINCREMENT keeps the id of a removed register from being handed to a new one while a bus message
-- that names the old id may still be on its way.
CREATE TABLE regs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dev_eui TEXT NOT NULL,
    codec_key TEXT NOT NULL,
    is_metadata INTEGER NOT NULL DEFAULT 0,
    is_config INTEGER NOT NULL DEFAULT 0,
    value_type INTEGER NOT NULL,
    -- No declared type: the value keeps the storage class it is written with (integer, real or text).
    value,
    name TEXT,
    unit INTEGER,
    latest_downlink_uuid TEXT,
    -- Also the index of every lookup by DevEUI (its first column).
    UNIQUE (dev_eui, codec_key, is_config, is_metadata)
);

CREATE TABLE modbus_regs (
    reg_id INTEGER NOT NULL REFERENCES regs (id) ON DELETE CASCADE,
    modbus_reg_addr INTEGER NOT NULL CHECK (modbus_reg_addr BETWEEN 0 AND 65535),
    factor REAL,
    numeric_type INTEGER,
    word_index INTEGER
);

CREATE INDEX modbus_regs_addr_idx ON modbus_regs (modbus_reg_addr);
CREATE INDEX modbus_regs_reg_id_idx ON modbus_regs (reg_id);
