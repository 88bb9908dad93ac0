// Drives the library's test server with @bacnet-js/client: Who-Is, ReadProperty of every required
// Device property, ReadPropertyMultiple ALL, and an unsupported confirmed service, which must be
// rejected. Usage: node client.js <server ip> <port> <device instance> <broadcast ip> <own ip>.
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

// A confirmed AtomicReadFile request as a raw datagram, to see the exact PDU type of the answer.
function rawUnsupportedRequest() {
  return new Promise((resolve, reject) => {
    const sock = dgram.createSocket('udp4');
    const timer = setTimeout(() => { sock.close(); reject(new Error('timeout: raw request')); }, 5000);
    sock.on('message', (msg) => { clearTimeout(timer); sock.close(); resolve(msg.toString('hex')); });
    sock.bind(0, ownIp, () => {
      const frame = Buffer.from('810a00150104' + '00055a06' + 'c4028000010e310021640f', 'hex');
      frame.writeUInt16BE(frame.length, 2);
      sock.send(frame, port, serverIp);
    });
  });
}

async function main() {
  const client = new Bacnet({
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

  client.close();
  console.log('PASS');
}

main().catch((e) => fail(e.stack || e.message));
