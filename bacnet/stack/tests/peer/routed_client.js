// Drives the routed test server (the gateway 10000 and virtual devices 10001..10003 on network 2) with
// @bacnet-js/client and raw datagrams for the network-layer messages, which the client cannot send:
// Who-Is across the virtual network, routed reads, route queries and rejects, network numbers,
// COV subscriptions per device, confirmed notifications and their retries, communication control,
// Object_Identifier writes onto an instance in use.
// Usage: node routed_client.js <server ip> <port> <broadcast ip> <own ip> <server command fifo> <server output>.
// Exit 0 when all held.
'use strict';
const dgram = require('dgram');
const fs = require('fs');
const Bacnet = require('@bacnet-js/client').default || require('@bacnet-js/client');

const [serverIp, portText, broadcastIp, ownIp, commandFifo, serverOut] = process.argv.slice(2);
const port = Number(portText);
const server = { address: `${serverIp}:${port}` };
const FREED = 4194303;
const routed = (instance) => ({ address: server.address, net: 2, adr: [0, 0, instance >> 8, instance & 255] });
const hex4 = (instance) => instance.toString(16).padStart(8, '0');

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(check, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return;
    await sleep(50);
  }
  fail(`timeout: ${what}`);
}

// A command to the server, done when it confirms it.
async function command(line) {
  const before = fs.readFileSync(serverOut, 'utf8').split('\n').filter((l) => l === `DONE ${line}`).length;
  fs.appendFileSync(commandFifo, `${line}\n`);
  await until(() => fs.readFileSync(serverOut, 'utf8').split('\n').filter((l) => l === `DONE ${line}`).length > before,
    5000, `server command ${line}`);
}

// A raw datagram (BVLC and NPDU in hexadecimal, the length filled in). Unicast answers come back to its
// socket; broadcasts are heard on the BACnet port. Resolves with the answers heard within `ms`.
function raw(hexText, { to = serverIp, broadcast = false, listen = false, ms = 700 } = {}) {
  return new Promise((resolve) => {
    const answers = [];
    const sock = dgram.createSocket('udp4');
    const listener = dgram.createSocket({ type: 'udp4', reuseAddr: true });
    sock.on('message', (msg) => answers.push(msg.toString('hex')));
    listener.on('message', (msg, rinfo) => {
      if (rinfo.address === serverIp) answers.push(msg.toString('hex'));
    });
    // Only while broadcasts are awaited: a second socket on the port may take the client's unicasts.
    const bindListener = (then) => (listen ? listener.bind(port, '0.0.0.0', then) : then());
    bindListener(() => {
      sock.bind(0, ownIp, () => {
        if (broadcast) sock.setBroadcast(true);
        const frame = Buffer.from(hexText.replace(/ /g, ''), 'hex');
        frame.writeUInt16BE(frame.length, 2);
        sock.send(frame, port, to);
        setTimeout(() => {
          sock.close();
          if (listen) listener.close();
          resolve(answers);
        }, ms);
      });
    });
  });
}

let client;
const iAms = [];
const notifications = [];
let answerConfirmed = true;

async function whoIsAll(receiver) {
  iAms.length = 0;
  client.whoIs(receiver);
  await sleep(1500);
  return iAms.map((m) => `${m.payload.deviceId}/${m.header.sender.net || 0}/${(m.header.sender.adr || []).join('.')}`);
}

async function networkLayer() {
  const global = { address: `${broadcastIp}:${port}`, net: 65535 };
  let heard = await whoIsAll(global);
  console.log(`global Who-Is: ${heard.join(' ')}`);
  if (heard.join(' ') !== '10000/0/ 10001/2/0.0.39.17 10002/2/0.0.39.18 10003/2/0.0.39.19') fail('four I-Ams in index order');
  heard = await whoIsAll();
  console.log(`local Who-Is: ${heard.join(' ')}`);
  if (heard.join(' ') !== '10000/0/') fail('a local broadcast reaches the gateway only');

  const name = await client.readProperty(routed(10002), { type: 8, instance: 10002 }, 77);
  if (name.values[0].value !== 'Virtual 10002') fail(`routed read: ${JSON.stringify(name.values)}`);
  let answers = await raw(`810a0000 0124 0002 04 ${hex4(10002)} ff 0275010c 0c02${hex4(10002).slice(2)} 194b`);
  console.log(`routed ReadProperty: ${answers}`);
  if (answers.length !== 1 || !answers[0].slice(8).startsWith(`0108000204${hex4(10002)}30010c0c02${hex4(10002).slice(2)}`)) {
    fail('routed ReadProperty answered from 10002 alone');
  }
  answers = await raw(`810a0000 0124 0002 04 ${hex4(10099)} ff 0275010c 0c02${hex4(10099).slice(2)} 194b`);
  if (answers.length !== 0) fail(`an unknown DADR answered ${answers}`);
  answers = await raw(`810a0000 0124 0007 04 ${hex4(10002)} ff 0275010c 0c02${hex4(10002).slice(2)} 194b`);
  console.log(`unicast to network 7: ${answers}`);
  if (answers.join() !== '810a000a018003010007') fail('no Reject-Message-To-Network no-route');
  answers = await raw('810b0000 0120 0007 00 ff 1008', { to: broadcastIp, broadcast: true, listen: true });
  if (answers.length !== 0) fail(`a broadcast to network 7 answered ${answers}`);
  answers = await raw('810a0000 0180 00', { listen: true });
  console.log(`Who-Is-Router-To-Network: ${answers}`);
  if (answers.join() !== '810b00090180010002') fail('no I-Am-Router-To-Network [2]');

  answers = await raw('810a0000 0180 06 00');
  console.log(`Initialize-Routing-Table: ${answers}`);
  if (answers.join() !== '810a000c0180070100020100') fail('no routing table with network 2 on port 1');
  answers = await raw('810a0000 0180 14');
  console.log(`unknown network message type: ${answers}`);
  if (answers.join() !== '810a000a018003030000') fail('no Reject-Message-To-Network unknown-message-type');

  const networkNumberIs = '810b000a018013000101';
  answers = await raw('810a0000 0180 12', { listen: true });
  if (answers.join() !== networkNumberIs) fail(`What-Is-Network-Number answered ${answers}`);
  await raw('810b0000 0180 13 0009 00', { to: broadcastIp, broadcast: true, ms: 200 });
  answers = await raw('810a0000 0180 12', { listen: true });
  if (answers.join() !== networkNumberIs) fail(`the configured number changed: ${answers}`);
  await command('plain');
  answers = await raw('810a0000 0180 12', { listen: true });
  if (answers.join() !== networkNumberIs) fail(`the plain handler answered ${answers}`);
  answers = await raw(`810a0000 0124 0002 04 ${hex4(10002)} ff 0275010c 0c02${hex4(10002).slice(2)} 194b`);
  if (answers.length !== 0) fail(`the plain handler served network 2: ${answers}`);
  await command('routed');
  console.log('network numbers configured and kept, the plain handler serves the gateway alone');
}

const ai3 = { type: 0, instance: 3 };
const av1 = { type: 2, instance: 1 };
const from = (instance) => notifications.filter((n) => n.payload.initiatingDeviceId.instance === instance);

async function changeOfValue() {
  await client.subscribeCov(routed(10001), ai3, 11, false, false, 300);
  await client.subscribeCov(routed(10002), ai3, 22, false, false, 300);
  await until(() => from(10001).length >= 1 && from(10002).length >= 1, 5000, 'a notification from each device');
  for (const instance of [10001, 10002]) {
    const n = from(instance)[0];
    const sender = n.header.sender;
    console.log(`notification from ${instance}: net ${sender.net} adr ${sender.adr} ` +
                `object ${JSON.stringify(n.payload.monitoredObjectId)}`);
    if (sender.net !== 2 || sender.adr.join('.') !== `0.0.${instance >> 8}.${instance & 255}`) fail('routed source');
    if (n.payload.monitoredObjectId.type !== 0 || n.payload.monitoredObjectId.instance !== 3) fail('monitored object');
  }

  await client.subscribeCov(routed(10001), av1, 12, false, false, 300);
  await until(() => from(10001).length >= 2, 5000, 'the first notification of AV 1');
  const before = from(10001).length;
  await client.writeProperty(routed(10001), av1, 85, [{ type: 4, value: 20.5 }], { priority: 16 });
  await sleep(2500);
  if (from(10001).length !== before) fail('a change below the increment notified');
  await client.writeProperty(routed(10001), av1, 85, [{ type: 4, value: 21 }], { priority: 16 });
  await until(() => from(10001).length === before + 1, 5000, 'the notification of a change by the increment');
  console.log('a change by the increment notifies, a smaller one does not');

  // Confirmed notifications: acknowledged while the client answers, retried when it stops.
  await client.subscribeCov(routed(10003), av1, 33, false, true, 300);
  await until(() => from(10003).length >= 1, 5000, 'a confirmed notification');
  if (!from(10003)[0].confirmed) fail('the notification is not confirmed');
  await client.writeProperty(server, { type: 8, instance: 10000 }, 11, [{ type: 2, value: 1000 }], {});
  await client.writeProperty(server, { type: 8, instance: 10000 }, 73, [{ type: 2, value: 2 }], {});
  await sleep(1500);
  answerConfirmed = false;
  const sent = from(10003).length;
  await client.writeProperty(routed(10003), av1, 85, [{ type: 4, value: 50 }], { priority: 16 });
  await until(() => from(10003).length >= sent + 3, 10000, 'the notification and its two retries');
  const retried = from(10003).slice(sent).map((n) => n.invokeId);
  await sleep(2500);
  if (from(10003).length !== sent + 3 || new Set(retried).size !== 1) fail(`retries: ${retried}`);
  console.log(`unanswered notification sent 3 times under invoke id ${retried[0]}`);
  let idle = 0;
  for (let tries = 0; tries < 20 && idle !== 255; ++tries) {
    await command('tsm');
    const counts = [...fs.readFileSync(serverOut, 'utf8').matchAll(/^TSM IDLE (\d+)$/gm)];
    idle = Number(counts[counts.length - 1][1]);
    if (idle !== 255) await sleep(400);
  }
  if (idle !== 255) fail(`the invoke id was not freed: ${idle} transactions idle`);
  console.log('its invoke id freed');
  answerConfirmed = true;

  // Communication control holds notifications back; enabling lets them go.
  await client.deviceCommunicationControl(server, 0, 2);
  const held = from(10001).length;
  await client.writeProperty(routed(10001), av1, 85, [{ type: 4, value: 40 }], { priority: 16 });
  await sleep(2500);
  if (from(10001).length !== held) fail('a notification under disable-initiation');
  await client.deviceCommunicationControl(server, 0, 0);
  await until(() => from(10001).length === held + 1, 5000, 'the notification after enable');
  console.log('disable-initiation holds notifications back, enable lets them go');

  const aborted = await raw(`810a0000 0124 0002 04 ${hex4(10001)} ff 0c05070004 05 0901 1c00000003 2900 3900`);
  console.log(`segmented SubscribeCOV: ${aborted}`);
  if (aborted.length !== 1 || !aborted[0].endsWith('710704')) fail('the segmented SubscribeCOV is not aborted');
}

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

// Object_Identifier written onto an instance that another device answers as: property /
// duplicate-object-id (2/49), and every device keeps its instance and database revision.
async function duplicateInstance() {
  const devices = [[server, 10000], [routed(10001), 10001], [routed(10002), 10002]];
  const state = async () => Promise.all(devices.map(async ([target, instance]) => {
    const id = await client.readProperty(target, { type: 8, instance }, 75);
    const revision = await client.readProperty(target, { type: 8, instance }, 155);
    return `${id.values[0].value.instance}/${revision.values[0].value}`;
  }));
  const before = (await state()).join(' ');
  const write = (target, instance, to) =>
    client.writeProperty(target, { type: 8, instance }, 75, [{ type: 12, value: { type: 8, instance: to } }], {});
  await expectError(write(routed(10002), 10002, 10000), '10002 written as the gateway\'s 10000', 2, 49);
  await expectError(write(routed(10002), 10002, 10001), '10002 written as 10001', 2, 49);
  await expectError(write(server, 10000, 10001), 'the gateway written as 10001', 2, 49);
  const after = (await state()).join(' ');
  console.log(`instances and revisions: ${after}`);
  if (after !== before) fail(`a refused write changed a device: ${before} became ${after}`);
}

async function freedSlot() {
  await command('free 3');
  const heard = await whoIsAll({ address: `${broadcastIp}:${port}`, net: 65535 });
  console.log(`after freeing 10003: ${heard.join(' ')}`);
  if (heard.join(' ') !== '10000/0/ 10001/2/0.0.39.17 10002/2/0.0.39.18') fail('three I-Ams');
  if (heard.some((h) => h.startsWith(`${FREED}/`))) fail('an I-Am for 4194303');
}

async function main() {
  client = new Bacnet({ port, interface: '0.0.0.0', broadcastAddress: `${broadcastIp}:${port}`, apduTimeout: 3000, reuseAddr: true });
  await new Promise((r) => client.on('listening', r));
  client.on('iAm', (msg) => iAms.push(msg));
  client.on('covNotifyUnconfirmed', (msg) => notifications.push({ ...msg, confirmed: false }));
  client.on('covNotify', (msg) => {
    notifications.push({ ...msg, confirmed: true });
    if (answerConfirmed) client.simpleAckResponse(msg.header.sender, 1, msg.invokeId);
  });
  await networkLayer();
  await changeOfValue();
  await duplicateInstance();
  await freedSlot();
  client.close();
  console.log('PASS');
}

main().catch((e) => fail(e.stack || e.message));
