-- How long one ChirpStack API call may take before it counts as failed, in milliseconds: a ChirpStack
-- that accepts a call and never answers must not freeze the Modbus transports or the BACnet loop.
SELECT assert_in_transaction();

INSERT INTO settings (key, value) VALUES ('chirpstack.grpc.timeout-ms', 15000);
