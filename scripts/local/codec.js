// The local run's stand-in ChirpStack runs no codec: its simulated uplinks carry their decoded object.
function decodeUplink(input) { return {data: {}}; }
function encodeDownlink(input) { return {bytes: []}; }
