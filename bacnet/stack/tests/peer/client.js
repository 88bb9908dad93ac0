// Drives the library's test server with @bacnet-js/client: Who-Is, ReadProperty of every required
// Device property and of every value type's, ReadPropertyMultiple ALL, writes with priorities and
// their errors, DeviceCommunicationControl, Who-Has, a UTCTimeSynchronization, and an unsupported
// confirmed service, which must be rejected. Usage: node client.js <server ip> <port> <device instance> <broadcast ip> <own ip>.
// Exit 0 when all held.
'use strict';
const dgram = require('dgram');
const Bacnet = require('@bacnet-js/client').default || require('@bacnet-js/client');

const [serverIp, portText, instanceText, broadcastIp, ownIp] = process.argv.slice(2);
const port = Number(portText);
const instance = Number(instanceText);
const server = { address: `${serverIp}:${port}` };
const device = { type: 8, instance };

// The Device's required properties, and what a few of them must read.
const REQUIRED = [75, 77, 79, 112, 121, 120, 70, 44, 12, 98, 139, 97, 96, 76, 62, 107, 11, 73, 30, 155];
const EXPECTED = {
  75: (v) => v[0].value.type === 8 && v[0].value.instance === instance,
  77: (v) => v[0].value === 'Test Server',
  79: (v) => v[0].value === 8,
  70: (v) => v[0].value === 'bacnet_test_server',
  98: (v) => v[0].value === 1,
  139: (v) => v[0].value === 28,
  62: (v) => v[0].value === 1476,
  107: (v) => v[0].value === 3,
  76: (v) => v.length >= 2 && v[0].value.type === 8 && v[0].value.instance === instance,
  30: (v) => v.length === 0,
};

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}

function withTimeout(promise, ms, what) {
  return Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`timeout: ${what}`)), ms)),
  ]);
}

// A raw datagram (BVLC function and NPDU in hexadecimal, the length filled in), to see the exact
// answer; resolves with the answer in hexadecimal, or '' when none is expected.
function rawRequest(hex, expectAnswer = true, to = serverIp, broadcast = false) {
  return new Promise((resolve, reject) => {
    const sock = dgram.createSocket('udp4');
    const timer = setTimeout(() => {
      sock.close();
      if (expectAnswer) reject(new Error(`timeout: raw request ${hex}`)); else resolve('');
    }, expectAnswer ? 5000 : 300);
    sock.on('message', (msg) => { clearTimeout(timer); sock.close(); resolve(msg.toString('hex')); });
    sock.bind(0, ownIp, () => {
      if (broadcast) sock.setBroadcast(true);
      const frame = Buffer.from(hex.replace(/ /g, ''), 'hex');
      frame.writeUInt16BE(frame.length, 2);
      sock.send(frame, port, to);
    });
  });
}
const rawUnsupportedRequest = () => rawRequest('810a0015 0104 00055a06 c4028000010e310021640f');

// The value types the server holds, with their required properties.
const VALUE_OBJECTS = [
  { objectId: { type: 0, instance: 1 }, required: [75, 77, 79, 85, 111, 36, 81, 117] },
  { objectId: { type: 1, instance: 3 }, required: [75, 77, 79, 85, 111, 36, 81, 117, 87, 104, 431] },
  { objectId: { type: 2, instance: 1 }, required: [75, 77, 79, 85, 111, 36, 81, 117] },
  { objectId: { type: 3, instance: 1 }, required: [75, 77, 79, 85, 111, 36, 81, 84] },
  { objectId: { type: 4, instance: 1 }, required: [75, 77, 79, 85, 111, 36, 81, 84, 87, 104, 431] },
  { objectId: { type: 5, instance: 1 }, required: [75, 77, 79, 85, 111, 36, 81] },
  { objectId: { type: 23, instance: 1 }, required: [75, 77, 79, 85, 111, 36, 81, 187, 117, 65] },
  { objectId: { type: 40, instance: 1 }, required: [75, 77, 79, 85, 111] },
  { objectId: { type: 56, instance: 1 }, required: [75, 77, 79, 111, 103, 81, 427, 482, 416] },
];

async function expectError(promise, what, errorClass, errorCode) {
  let message = '';
  try {
    await promise;
  } catch (e) {
    message = e.message;
  }
  if (!message.includes(`Class:${errorClass} - Code:${errorCode}`)) fail(`${what}: answered "${message}"`);
  console.log(`${what}: ${message}`);
}

async function readValue(objectId, property) {
  const result = await client.readProperty(server, objectId, property);
  return result.values[0].value;
}

async function valueObjects() {
  for (const o of VALUE_OBJECTS) {
    for (const id of o.required) {
      const result = await client.readProperty(server, o.objectId, id);
      if (!Array.isArray(result.values)) fail(`${JSON.stringify(o.objectId)} property ${id}: no values`);
    }
    const rpm = await client.readPropertyMultiple(server, [{ objectId: o.objectId, properties: [{ id: 8 }] }]);
    const ids = rpm.values[0].values.map((p) => p.id);
    for (const id of [...o.required, 371]) {
      if (!ids.includes(id)) fail(`RPM ALL of ${JSON.stringify(o.objectId)} lacks ${id}`);
    }
    console.log(`type ${o.objectId.type}: ${o.required.length} required properties, RPM ALL ${ids.join(',')}`);
  }

  const ao = { type: 1, instance: 3 };
  await client.writeProperty(server, ao, 85, [{ type: 4, value: 30 }], { priority: 8 });
  await client.writeProperty(server, ao, 85, [{ type: 4, value: 21.5 }], { priority: 16 });
  if ((await readValue(ao, 85)) !== 30 || (await readValue(ao, 431)) !== 8) fail('AO at priority 8');
  await client.writeProperty(server, ao, 85, [{ type: 0, value: null }], { priority: 8 });
  if ((await readValue(ao, 85)) !== 21.5 || (await readValue(ao, 431)) !== 16) fail('AO at priority 16');
  await client.writeProperty(server, ao, 85, [{ type: 0, value: null }], { priority: 16 });
  if ((await readValue(ao, 85)) !== 10) fail('AO relinquished');
  console.log('AO priorities 8 and 16 written and relinquished');
  await expectError(client.writeProperty(server, ao, 85, [{ type: 4, value: 1 }], { priority: 6 }),
    'AO at priority 6', 2, 40);
  await expectError(client.writeProperty(server, ao, 85, [{ type: 4, value: 1000 }], { priority: 8 }),
    'AO above its maximum', 2, 37);

  const bv = { type: 5, instance: 1 };
  await client.writeProperty(server, bv, 85, [{ type: 9, value: 1 }], { priority: 8 });
  if ((await readValue(bv, 85)) !== 1) fail('BV written');
  const csv = { type: 40, instance: 1 };
  await client.writeProperty(server, csv, 85, [{ type: 7, value: 'world' }], { priority: 16 });
  if ((await readValue(csv, 85)) !== 'world') fail('CSV written');
  await client.writeProperty(server, { type: 0, instance: 1 }, 77, [{ type: 7, value: 'Outdoor' }], { priority: 16 });
  if ((await readValue({ type: 0, instance: 1 }, 77)) !== 'Outdoor') fail('name written');
  console.log('BV, CSV and an object name written');

  await client.deviceCommunicationControl(server, 5, 2, { password: 'secret' });
  await client.deviceCommunicationControl(server, 0, 0, { password: 'secret' });
  console.log('DeviceCommunicationControl acknowledged');
  await expectError(client.deviceCommunicationControl(server, 5, 1, { password: 'secret' }),
    'deprecated disable', 5, 29);

  // The fixture of another implementation's client: 2024-05-17 12:00:00 UTC.
  await rawRequest('810a0012 0100 1009 a47c051105 b40c000000', false);

  // Who-Has by name and by identifier, broadcast: each I-Have comes back as a broadcast.
  const iHaves = [];
  client.on('iHave', (msg) => iHaves.push(msg.payload));
  await rawRequest('810b0000 0120ffff00ff 1007 3d0800 4f7574646f6f72', false, broadcastIp, true);
  await rawRequest('810b0000 0120ffff00ff 1007 2c00c00001', false, broadcastIp, true);
  await withTimeout(new Promise((resolve) => {
    const check = () => (iHaves.length >= 2 ? resolve() : setTimeout(check, 50));
    check();
  }), 5000, 'two I-Haves');
  console.log(`I-Have: ${JSON.stringify(iHaves)}`);

  // A segmented request is aborted, an unknown service rejected: both told apart in the capture.
  const aborted = await rawRequest('810a0000 0104 08750b0001 0c 0c02' + instance.toString(16).padStart(6, '0') + ' 194b');
  if (aborted !== '810a00090100710b04') fail(`segmented request answered ${aborted}`);
}

let client;
async function main() {
  client = new Bacnet({
    port,
    interface: '0.0.0.0',
    broadcastAddress: `${broadcastIp}:${port}`,
    apduTimeout: 3000,
    reuseAddr: true,
  });
  await withTimeout(new Promise((r) => client.on('listening', r)), 5000, 'client listening');

  const iAm = withTimeout(new Promise((resolve) => {
    client.on('iAm', (msg) => {
      if (msg.payload && msg.payload.deviceId === instance) resolve(msg);
    });
  }), 5000, 'I-Am');
  client.whoIs();
  const heard = await iAm;
  console.log(`I-Am from ${heard.header.sender.address}: device ${heard.payload.deviceId}, ` +
              `max APDU ${heard.payload.maxApdu}, vendor ${heard.payload.vendorId}`);
  if (heard.payload.maxApdu !== 1476 || heard.payload.segmentation !== 3) fail('I-Am fields');

  for (const id of REQUIRED) {
    const result = await client.readProperty(server, device, id);
    const values = result.values;
    if (!Array.isArray(values)) fail(`property ${id}: no values`);
    if (EXPECTED[id] && !EXPECTED[id](values)) fail(`property ${id}: ${JSON.stringify(values)}`);
    console.log(`RP ${id}: ${JSON.stringify(values.map((v) => v.value))}`);
  }

  const rpm = await client.readPropertyMultiple(server, [{ objectId: device, properties: [{ id: 8 }] }]);
  const read = rpm.values[0].values;
  const ids = read.map((p) => p.id);
  for (const id of REQUIRED) {
    if (!ids.includes(id)) fail(`RPM ALL lacks property ${id}`);
  }
  for (const p of read) {
    const bad = p.value.find((v) => v.type === 105 || (v.value && v.value.errorClass !== undefined));
    if (bad) fail(`RPM ALL property ${p.id} answered an error`);
  }
  console.log(`RPM ALL: ${ids.length} properties: ${ids.join(',')}`);

  let rejected = '';
  try {
    await client.readFile(server, { type: 10, instance: 1 }, 0, 100);
  } catch (e) {
    rejected = e.message;
  }
  // The client reports Reject and Abort alike; the raw datagram below tells them apart.
  if (!rejected.startsWith('BacnetAbort')) fail(`unsupported service answered "${rejected}"`);
  console.log(`readFile: ${rejected}`);

  const raw = await rawUnsupportedRequest();
  console.log(`raw answer: ${raw}`);
  if (raw !== '810a000901006' + '05a09') fail(`raw answer ${raw} is not Reject unrecognized-service`);

  await valueObjects();

  client.close();
  console.log('PASS');
}

main().catch((e) => fail(e.stack || e.message));
