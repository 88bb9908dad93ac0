// Drives the real bacnet-gate program from the other end of the namespace pair: @bacnet-js/client for
// Who-Is, ReadProperty and DeviceCommunicationControl, raw datagrams for what needs the exact answer
// (ReinitializeDevice, What-Is-Network-Number) or none (the time synchronisations).
// Usage: node gate_client.js <server ip> <port> <device instance> <broadcast ip> <own ip> <network|none>
// Exit 0 when all held.
'use strict';
const dgram = require('dgram');
const Bacnet = require('@bacnet-js/client').default || require('@bacnet-js/client');

const [serverIp, portText, instanceText, broadcastIp, ownIp, networkText] = process.argv.slice(2);
const port = Number(portText);
const instance = Number(instanceText);
const network = networkText === 'none' ? null : Number(networkText);
const server = { address: `${serverIp}:${port}` };
const device = { type: 8, instance };

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}

// The bound only ends a hung run: its timer goes as soon as the promise settles.
function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timeout: ${what}`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

function frame(hex) {
  const bytes = Buffer.from(hex.replace(/ /g, ''), 'hex');
  bytes.writeUInt16BE(bytes.length, 2);
  return bytes;
}

// Sends one datagram from an own port; resolves with the first answer in hexadecimal, or '' when
// none came within the wait.
function rawRequest(hex, waitMs = 60000) {
  return new Promise((resolve) => {
    const sock = dgram.createSocket('udp4');
    const timer = setTimeout(() => { sock.close(); resolve(''); }, waitMs);
    sock.on('message', (msg) => { clearTimeout(timer); sock.close(); resolve(msg.toString('hex')); });
    sock.bind(0, ownIp, () => sock.send(frame(hex), port, serverIp));
  });
}

// What-Is-Network-Number is answered by a broadcast on the BACnet port: listen there.
function askNetworkNumber(waitMs) {
  return new Promise((resolve) => {
    const sock = dgram.createSocket({ type: 'udp4', reuseAddr: true });
    const timer = setTimeout(() => { sock.close(); resolve(''); }, waitMs);
    sock.on('message', (msg) => {
      const hex = msg.toString('hex');
      // BVLC, then version 01 and control 80 (network layer message), type 13.
      if (hex.slice(8, 14) === '018013') { clearTimeout(timer); sock.close(); resolve(hex); }
    });
    sock.bind(port, '0.0.0.0', () => {
      sock.setBroadcast(true);
      sock.send(frame('810a0000 0180 12'), port, serverIp);
    });
  });
}

async function main() {
  // Before the client takes the port.
  const numberIs = await askNetworkNumber(network === null ? 1500 : 5000);
  if (network === null) {
    if (numberIs !== '') fail(`Network-Number-Is without a network: ${numberIs}`);
    console.log('What-Is-Network-Number: no answer');
  } else {
    // After the BVLC header (4 bytes): a local NPCI, type 13, the number, configured (1).
    const want = '018013' + network.toString(16).padStart(4, '0') + '01';
    if (numberIs.slice(8) !== want) fail(`What-Is-Network-Number answered "${numberIs}", not ${want}`);
    console.log(`Network-Number-Is ${network}`);
  }

  const client = new Bacnet({
    port,
    interface: '0.0.0.0',
    broadcastAddress: `${broadcastIp}:${port}`,
    apduTimeout: 20000,
    reuseAddr: true,
  });
  await withTimeout(new Promise((r) => client.on('listening', r)), 60000, 'client listening');
  const iAm = withTimeout(new Promise((resolve) => {
    client.on('iAm', (msg) => {
      if (msg.payload && msg.payload.deviceId === instance) resolve(msg);
    });
  }), 60000, 'I-Am');
  client.whoIs();
  const heard = await iAm;
  console.log(`I-Am from ${heard.header.sender.address}: device ${heard.payload.deviceId}`);

  const read = async (objectId, property) => (await client.readProperty(server, objectId, property)).values;
  const expectText = async (property, want) => {
    const values = await read(device, property);
    if (values[0].value !== want) fail(`Device property ${property} reads ${JSON.stringify(values)}`);
  };
  await expectText(77, 'QO-KESTO LoRaWAN');
  await expectText(70, 'QO-KESTO LoRaWAN');
  await expectText(121, 'Tavrin');
  await expectText(58, 'Unknown');
  await expectText(44, 'Unknown');
  const ids = await read(device, 75);
  if (ids[0].value.type !== 8 || ids[0].value.instance !== instance) fail(`Object_Identifier ${JSON.stringify(ids)}`);
  const objects = await read(device, 76);
  if (!objects.some((o) => o.value.type === 56 && o.value.instance === 1)) fail('no Network Port in Object_List');
  console.log(`Device properties read; Object_List ${JSON.stringify(objects.map((o) => o.value))}`);

  const udpPort = await read({ type: 56, instance: 1 }, 412);
  if (udpPort[0].value !== port) fail(`BACnet_IP_UDP_Port reads ${JSON.stringify(udpPort)}`);
  console.log(`BACnet_IP_UDP_Port ${udpPort[0].value}`);

  await client.deviceCommunicationControl(server, 5, 2, { password: 'dcc-pw-K3' });
  await client.deviceCommunicationControl(server, 0, 0, { password: 'dcc-pw-K3' });
  console.log('DeviceCommunicationControl disable-initiation and enable acknowledged');

  // ReinitializeDevice warmstart with the password "reinit-pw-Q7": Error services (5) /
  // optional-functionality-not-supported (45).
  const refused = await rawRequest('810a0000 0104 00057714 0901 1d0d00' + Buffer.from('reinit-pw-Q7').toString('hex'));
  if (refused !== '810a000d01005077149105912d') fail(`ReinitializeDevice answered "${refused}"`);
  console.log(`ReinitializeDevice: ${refused}`);

  // 2024-05-17 12:00:00 UTC; 2024-05-17 09:30:00 local; the same local time on any year.
  const quiet = [
    '810a0000 0100 1009 a47c051105 b40c000000',
    '810a0000 0100 1006 a47c051105 b4091e0000',
    '810a0000 0100 1006 a4ff051105 b4091e0000',
  ];
  for (const hex of quiet) {
    const answer = await rawRequest(hex, 300);
    if (answer !== '') fail(`time synchronisation answered ${answer}`);
  }
  console.log('time synchronisations sent');

  // Still there after the refused restart.
  const again = await read(device, 75);
  if (again[0].value.instance !== instance) fail('no answer after ReinitializeDevice');
  client.close();
  console.log('PASS');
}

main().catch((e) => fail(e.stack || e.message));
