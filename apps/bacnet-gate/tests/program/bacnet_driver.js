// A BACnet client nobody here wrote (@bacnet-js/client), driven line by line by a test: every line on
// standard input is one JSON request, answered by one JSON line on standard output with the same "id":
// {"id": n, "ok": true, "result": ...} or {"id": n, "ok": false, "error": "<the client's error text>"}.
// I-Ams and COV notifications heard since the start are kept and handed out by "iAms" and "notifications".
// A target is {"net": N, "adr": [bytes]} for a routed device, or {} for the gateway itself.
// Usage: node bacnet_driver.js <server ip> <server port> <broadcast ip> <own port>
'use strict';
const readline = require('readline');
const Bacnet = require('@bacnet-js/client').default || require('@bacnet-js/client');

const [serverIp, serverPortText, broadcastIp, ownPortText] = process.argv.slice(2);
const serverPort = Number(serverPortText);
const server = `${serverIp}:${serverPort}`;
const client = new Bacnet({
  port: Number(ownPortText),
  interface: '0.0.0.0',
  broadcastAddress: `${broadcastIp}:${serverPort}`,
  apduTimeout: 3000,
  reuseAddr: true,
});
const iAms = [];
const notifications = [];
client.on('iAm', (msg) => {
  const sender = msg.header.sender;
  iAms.push({ device: msg.payload.deviceId, net: sender.net || 0, adr: sender.adr || [] });
});
client.on('covNotifyUnconfirmed', (msg) => {
  const p = msg.payload;
  notifications.push({
    process: p.subscriberProcessId,
    device: p.initiatingDeviceId.instance,
    object: p.monitoredObjectId,
    values: p.values.map((v) => ({ property: v.property.id, value: v.value.map((x) => x.value) })),
    at: Date.now(),
  });
});
client.on('error', (e) => console.error(`client error: ${e.message}`));

const receiver = (target = {}) => {
  const r = { address: server };
  if (target.net !== undefined) {
    r.net = target.net;
    r.adr = target.adr;
  }
  return r;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const operations = {
  async whoIs(q) {
    const since = iAms.length;
    const to = q.global ? { address: `${broadcastIp}:${serverPort}`, net: 65535 } : undefined;
    const options = q.low !== undefined ? { lowLimit: q.low, highLimit: q.high } : undefined;
    client.whoIs(to, options);
    await sleep(q.waitMs || 1500);
    return iAms.slice(since);
  },
  async iAms() {
    return iAms;
  },
  async notifications() {
    return notifications;
  },
  async read(q) {
    const options = q.index !== undefined ? { arrayIndex: q.index } : {};
    const r = await client.readProperty(receiver(q.target), { type: q.type, instance: q.instance }, q.property, options);
    return r.values;
  },
  async rpm(q) {
    const specs = q.objects.map((o) => ({
      objectId: { type: o.type, instance: o.instance },
      properties: o.properties.map((id) => ({ id, index: 0xffffffff })),
    }));
    const r = await client.readPropertyMultiple(receiver(q.target), specs);
    return r.values.map((o) => ({
      object: o.objectId,
      properties: o.values.map((v) => ({ id: v.id, value: v.value.map((x) => x.value) })),
    }));
  },
  async write(q) {
    const options = q.priority ? { priority: q.priority } : {};
    await client.writeProperty(receiver(q.target), { type: q.type, instance: q.instance }, q.property, q.values, options);
    return 'ack';
  },
  async subscribe(q) {
    await client.subscribeCov(receiver(q.target), { type: q.type, instance: q.instance }, q.process, false, false,
      q.lifetime || 300);
    return 'ack';
  },
};

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  let q;
  try {
    q = JSON.parse(line);
  } catch (e) {
    console.log(JSON.stringify({ id: -1, ok: false, error: `not JSON: ${line}` }));
    return;
  }
  const op = operations[q.op];
  if (!op) {
    console.log(JSON.stringify({ id: q.id, ok: false, error: `unknown op ${q.op}` }));
    return;
  }
  const started = Date.now();
  op(q).then(
    (result) => console.log(JSON.stringify({ id: q.id, ok: true, result, ms: Date.now() - started })),
    (e) => console.log(JSON.stringify({ id: q.id, ok: false, error: e.message, ms: Date.now() - started })),
  );
});
lines.on('close', () => {
  client.close();
  process.exit(0);
});
client.on('listening', () => console.log(JSON.stringify({ id: 0, ok: true, result: 'listening' })));
