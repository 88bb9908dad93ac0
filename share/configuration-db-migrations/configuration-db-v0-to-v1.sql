-- The settings of a new appliance: one row per configuration key. The column value has no declared
-- type, so integers stay integers and texts stay texts whatever the program writes.
SELECT assert_in_transaction();

CREATE TABLE settings (
    key TEXT PRIMARY KEY NOT NULL,
    value
);

INSERT INTO settings (key, value) VALUES
    -- ChirpStack runs on the appliance itself; the operator enters the API token.
    ('chirpstack.grpc.uri', 'localhost:8080'),
    ('chirpstack.mqtt.host', 'localhost'),
    ('chirpstack.mqtt.port', 1883),
    ('chirpstack.mqtt.logs.verbosity', 2),
    ('chirpstack.api.token', ''),
    -- Written at every start from the interface address and the release file.
    ('product.serial-number', NULL),
    ('product.sw-version', NULL),
    ('product.variant', 2),
    ('logs.console.verbosity', 2),
    ('crow.logs.verbosity', 3),
    ('logs.traffic.verbosity', 1),
    ('network.dhcp.enabled', 1),
    ('network.static.ip', '192.168.1.100'),
    ('network.static.mask', '255.255.255.0'),
    ('network.static.gateway', '192.168.1.1'),
    ('modbus.id', 1),
    ('modbus.rtu-rs485.enabled', 0),
    ('modbus.tcp-ip.enabled', 1),
    ('modbus.tcp-ip.host', '0.0.0.0'),
    ('modbus.tcp-ip.port', 502),
    -- Exclusive pairs: exactly one member of each is set.
    ('bacnet.object-mode', 1),
    ('bacnet.device-mode', 0),
    ('bacnet.gateway.device-instance', 10000),
    ('bacnet.gateway.network', 1),
    ('bacnet.vnet.network', 2),
    ('bacnet.vnet.device-instance.tavrin-base', 10001),
    ('bacnet.vnet.device-instance.third-party-base', 20001),
    ('bacnet.ip.enabled', 1),
    ('bacnet.ip.port', 47808),
    ('bacnet.ip.mac', 0),
    ('bacnet.mstp.enabled', 0),
    ('bacnet.mstp.address', 1),
    ('bacnet.mstp.max-tx-per-token', 1),
    ('bacnet.mstp.max-master', 127),
    ('rs485.baudrate', 19200),
    ('rs485.data-bits', 8),
    ('rs485.parity', 'N'),
    ('rs485.stop-bits', 1),
    -- The factory password must be replaced at the first login.
    ('webui.password.change-required', 1),
    ('webui.password.argon2-encoded', '$argon2id$v=19$m=9216,t=4,p=1$BBtz4Af7G+nNjKy5esCvnA$smfu+2jezDcoESgt4tsdlgYnR7PtCQ4mR/eTxCKOJBA');
