// Example codec of the example own-brand profile: one uplink frame on port 2 and one configuration
// frame on port 3, all big-endian.
//   uplink:   temperature int16 (0.01 °C), humidity uint16 (0.1 %), flags uint8 (bit 0: door open),
//             reportInterval uint16 (min), firmware (the remaining bytes, ASCII)
//   downlink: setpoint int16 (0.1 °C), heating uint8 (0 or 1), reportInterval uint32 (min)
function decodeUplink(input) {
  var b = input.bytes;
  if (input.fPort !== 2 || b.length < 7) {
    return { errors: ["unknown frame"] };
  }
  var raw = (b[0] << 8) | b[1];
  if (raw & 0x8000) {
    raw -= 0x10000;
  }
  var firmware = "";
  for (var i = 7; i < b.length; i++) {
    firmware += String.fromCharCode(b[i]);
  }
  return {
    data: {
      temperature: raw / 100,
      humidity: ((b[2] << 8) | b[3]) / 10,
      door: (b[4] & 0x01) === 1,
      reportInterval: (b[5] << 8) | b[6],
      firmware: firmware
    }
  };
}

function encodeDownlink(input) {
  var d = input.data;
  var setpoint = Math.round((d.setpoint === undefined ? 21 : d.setpoint) * 10) & 0xffff;
  var interval = (d.reportInterval === undefined ? 10 : d.reportInterval) >>> 0;
  return {
    fPort: 3,
    bytes: [
      (setpoint >> 8) & 0xff, setpoint & 0xff,
      d.heating ? 1 : 0,
      (interval >>> 24) & 0xff, (interval >>> 16) & 0xff, (interval >>> 8) & 0xff, interval & 0xff
    ]
  };
}
