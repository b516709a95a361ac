// An independent SMPP peer for the tests, built on npm's `smpp` package:
// its PDU parser reads what our library sends and its encoder writes what
// our library reads.  Framing is done here on the raw stream so that every
// PDU is also shown byte for byte.
//
//   node smpp_peer.js smsc [key=value ...]   an SMSC on 127.0.0.1: prints its
//        port, then one line per PDU received ("PDU") and per response to a
//        PDU it sent ("RESP"), and "CLOSED" when the client goes.  Commands
//        arrive as JSON lines on stdin:
//          {"send": "deliver_sm", "fields": {...}}   a request to the client
//          {"raw": "<hex>"}                          bytes as they stand
//          {"close": true}                           end the connection
//        Each goes to the latest connection, or with "to": "receiver" (or
//        "transmitter", "transceiver") to the latest one bound that way.
//        Buffer fields are given as {"hex": "..."}.  Options:
//          bind_status=N    command_status of every bind response (0)
//          receiver_bind_status=N   the same for bind_receiver only
//          submit_status=N  command_status of submit_sm/data_sm responses (0)
//          submit_resp=no   never answer submit_sm/data_sm
//          before_resp=enquire_link   send an enquire_link before each
//                           submit response
//          enquire_resp=no  never answer enquire_link
//          message_id=P     message ids P1, P2, ... ("SMSC-")
//          tls_cert=F tls_key=F   speak TLS
//          quiet=yes        print no PDU lines (benchmarks)
//          log=submits      print, instead of PDU lines, one short line per
//                           event, each with the connection's number (1, 2
//                           ... in order of arrival) and the wall-clock time
//                           in ms since 1970: "OPEN", "BIND" (system_id),
//                           "SUBMIT" (short_message, else message_payload,
//                           in hex; written once its response has gone),
//                           "UNBIND", "CLOSED" (the crash soak's record)
//          port=N           listen on that port (0: any)
//          close_at=N       drop the connection at the N-th submit, unanswered
//          submit_resp=hold keep submit_sm/data_sm unanswered until the
//                           command {"answer": [3, 1, 2], "status": [0, 69, 0]}
//                           answers the held ones by their place in arrival
//                           (1 the first), in that order, each with its status
//                           (default submit_status); ids P1, P2 ... in that order
//   node smpp_peer.js esme port=N [key=value ...]   a client application:
//        connects to 127.0.0.1:N, prints "CONNECTED", binds, and prints one
//        line per response ("RESP", the bind's with its command_status) and
//        per request it receives ("PDU"; a deliver_sm also with "text", the
//        message as npm decodes it by its data_coding, and "payload_text"
//        likewise for message_payload), and "CLOSED".  It answers deliver_sm
//        (deliver_status=N, default 0) and enquire_link.  Commands on stdin
//        are the smsc mode's "send" and "raw" and "close".  Options:
//          bind=transceiver|transmitter|receiver|none   (transceiver)
//          system_id=S password=S system_type=S interface_version=N (52)
//          deliver_status=N   command_status of every deliver_sm_resp (0)
//          deliver_resp=no    never answer deliver_sm
//          tls=yes            connect over TLS (any certificate accepted)
//          local_address=A    connect from address A (127.0.0.2, ...), so
//                             that the server sees another client
//          enquire_resp=no    never answer enquire_link
//   node smpp_peer.js decode   hex PDUs on stdin -> one "PDU" line each
//   node smpp_peer.js encode   {"command":..., "fields":{...}} lines -> hex
//   node smpp_peer.js bench    submit_sm encodes and deliver_sm parses per
//                              second of npm's smpp itself
//
// A line is a kind word, then tab-separated key=value: numbers in decimal,
// buffers in upper-case hex, strings and objects percent-encoded (objects
// as JSON with buffers in hex), "raw" the whole PDU in hex.
'use strict';
const path = require('path');
const net = require('net');
const tls = require('tls');
const fs = require('fs');
const readline = require('readline');
const smpp = require(path.join(__dirname, 'node_modules', 'smpp'));

// npm's own decoding of a message by its data_coding, kept for the esme
// mode's "text" field.
const npmMessageDecode = smpp.filters.message.decode;

// Keep short_message and message_payload as the octets they are.
smpp.filters.message.decode = function (value) { return value; };
smpp.filters.message.encode = function (value) { return value; };

const PDU = smpp.PDU;

// Cuts the stream of `socket` into PDUs and hands each to `handle` with
// its raw bytes; a length outside 16..65536 ends the connection, a PDU npm
// cannot parse is reported and passed over.
function readPdus(socket, handle) {
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 4) {
      const length = pending.readUInt32BE(0);
      if (length < 16 || length > 65536) {
        process.stdout.write('ERROR\tmessage=bad%20command_length\n');
        socket.destroy();
        return;
      }
      if (pending.length < length) break;
      const raw = pending.subarray(0, length);
      pending = pending.subarray(length);
      let pdu;
      try {
        pdu = new PDU(Buffer.from(raw));
      } catch (e) {
        process.stdout.write('ERROR\tmessage=' + encodeURIComponent(String(e.message)) + '\n');
        continue;
      }
      handle(pdu, raw);
    }
  });
}

function toPlain(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex').toUpperCase();
  if (Array.isArray(value)) return value.map(toPlain);
  if (value && typeof value === 'object') {
    const out = {};
    for (const k of Object.keys(value)) out[k] = toPlain(value[k]);
    return out;
  }
  return value;
}

function show(kind, pdu, raw) {
  const parts = [kind];
  for (const key of Object.keys(pdu)) {
    const value = pdu[key];
    if (typeof value === 'function' || value === undefined) continue;
    let text;
    if (Buffer.isBuffer(value)) text = value.toString('hex').toUpperCase();
    else if (typeof value === 'number') text = String(value);
    else if (typeof value === 'string') text = encodeURIComponent(value);
    else if (value === null) text = '';
    else text = encodeURIComponent(JSON.stringify(toPlain(value)));
    parts.push(key + '=' + text);
  }
  if (raw) parts.push('raw=' + raw.toString('hex').toUpperCase());
  process.stdout.write(parts.join('\t') + '\n');
}

function fromPlain(fields) {
  const out = {};
  for (const key of Object.keys(fields || {})) {
    const value = fields[key];
    out[key] = value && typeof value === 'object' && 'hex' in value ? Buffer.from(value.hex, 'hex') : value;
  }
  return out;
}

function options() {
  const o = {};
  for (const arg of process.argv.slice(3)) {
    const i = arg.indexOf('=');
    if (i > 0) o[arg.slice(0, i)] = arg.slice(i + 1);
  }
  return o;
}

function lines(handler) {
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    if (line.trim()) handler(line.trim());
  });
}

function decodeMode() {
  lines((hex) => {
    const raw = Buffer.from(hex, 'hex');
    try {
      show('PDU', new PDU(raw), raw);
    } catch (e) {
      process.stdout.write('ERROR\tmessage=' + encodeURIComponent(String(e.message)) + '\n');
    }
  });
}

function encodeMode() {
  lines((line) => {
    const request = JSON.parse(line);
    const pdu = new PDU(request.command, fromPlain(request.fields));
    process.stdout.write(pdu.toBuffer().toString('hex').toUpperCase() + '\n');
  });
}

function smscMode() {
  const o = options();
  const bindStatus = Number(o.bind_status || 0);
  const submitStatus = Number(o.submit_status || 0);
  const idPrefix = o.message_id || 'SMSC-';
  let nextId = 1;
  let submits = 0;
  let sequence = 0;
  let client = null;
  const boundAs = {};  // bind kind -> the latest connection bound so
  const held = [];  // submit_resp=hold: requests by arrival, answered on command
  const logSubmits = o.log === 'submits';
  let connections = 0;

  // log=submits: one event line of connection `conn`.
  function event(kind, conn, extra) {
    process.stdout.write(kind + '\tconn=' + conn + '\tt=' + Date.now() + (extra || '') + '\n');
  }

  // {"answer": [...], "status": [...]}: held requests answered out of order.
  function answerHeld(command) {
    command.answer.forEach((place, i) => {
      const request = held[place - 1];
      if (!request) return;
      const status = Number((command.status || [])[i] ?? submitStatus);
      send(request.response(status ? { command_status: status } : { message_id: idPrefix + nextId++ }));
    });
  }

  function send(pdu, to) {
    const target = to || client;
    if (!pdu.isResponse()) pdu.sequence_number = ++sequence;
    target.write(pdu.toBuffer());
  }

  function handle(pdu, raw, socket, conn) {
    if (o.quiet !== 'yes' && !logSubmits) show(pdu.isResponse() ? 'RESP' : 'PDU', pdu, raw);
    if (pdu.isResponse()) return;
    switch (pdu.command) {
      case 'bind_transmitter':
      case 'bind_receiver':
      case 'bind_transceiver':
        if (logSubmits) event('BIND', conn, '\tsystem_id=' + encodeURIComponent(pdu.system_id));
        boundAs[pdu.command.slice(5)] = socket;
        send(pdu.response({ command_status: pdu.command === 'bind_receiver' && o.receiver_bind_status
                                                ? Number(o.receiver_bind_status) : bindStatus,
                            system_id: 'npm-smsc' }), socket);
        break;
      case 'submit_sm':
      case 'data_sm':
        ++submits;
        if (o.submit_resp === 'no') break;
        if (o.submit_resp === 'hold') {
          held.push(pdu);
          break;
        }
        if (Number(o.close_at || 0) === submits) {
          // The SMSC goes away with this submit unanswered.
          socket.destroy();
          break;
        }
        if (o.before_resp === 'enquire_link') send(new PDU('enquire_link'), socket);
        send(pdu.response(submitStatus ? { command_status: submitStatus }
                                       : { message_id: idPrefix + nextId++ }), socket);
        if (logSubmits) {
          const octets = pdu.short_message && pdu.short_message.length ? pdu.short_message
                                                                        : pdu.message_payload;
          event('SUBMIT', conn, '\tshort_message=' + Buffer.from(octets || []).toString('hex').toUpperCase());
        }
        break;
      case 'enquire_link':
        if (o.enquire_resp !== 'no') send(pdu.response(), socket);
        break;
      case 'unbind':
        if (logSubmits) event('UNBIND', conn);
        send(pdu.response(), socket);
        socket.end();
        break;
      case 'unknown':
        send(pdu.response(), socket);
        break;
      default:
        send(pdu.response(), socket);
    }
  }

  function onConnection(socket) {
    client = socket;
    sequence = 0;
    held.length = 0;
    const conn = ++connections;
    if (logSubmits) event('OPEN', conn);
    readPdus(socket, (pdu, raw) => handle(pdu, raw, socket, conn));
    socket.on('close', () => (logSubmits ? event('CLOSED', conn) : process.stdout.write('CLOSED\n')));
    socket.on('error', () => {});
  }

  const server = o.tls_cert
    ? tls.createServer({ cert: fs.readFileSync(o.tls_cert), key: fs.readFileSync(o.tls_key) }, onConnection)
    : net.createServer(onConnection);
  server.listen(Number(o.port || 0), '127.0.0.1', () => process.stdout.write(server.address().port + '\n'));

  lines((line) => {
    if (!client) return;
    try {
      const command = JSON.parse(line);
      const to = command.to ? boundAs[command.to] : client;
      if (!to) throw new Error('no connection bound as ' + command.to);
      if (command.send) send(new PDU(command.send, fromPlain(command.fields)), to);
      else if (command.raw) to.write(Buffer.from(command.raw, 'hex'));
      else if (command.close) to.end();
      else if (command.answer) answerHeld(command);
    } catch (e) {
      process.stdout.write('ERROR\tmessage=' + encodeURIComponent(String(e.message)) + '\n');
    }
  });
}

// How many submit_sm PDUs npm's smpp encodes, and deliver_sm PDUs it
// parses, per second: the reference figures of the library's benchmark.
function benchMode() {
  const seconds = Number(options().seconds || 1);
  const submit = { source_addr_ton: 1, source_addr_npi: 1, source_addr: '447700900123',
    dest_addr_ton: 1, dest_addr_npi: 1, destination_addr: '447700900456',
    short_message: Buffer.from('Hello from the benchmark, 40 characters.') };
  const deliver = new PDU('deliver_sm', submit).toBuffer();
  function rate(work) {
    let n = 0;
    const end = process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9));
    while (process.hrtime.bigint() < end) {
      for (let i = 0; i < 1000; ++i) work();
      n += 1000;
    }
    return n / seconds;
  }
  const encodes = rate(() => new PDU('submit_sm', submit).toBuffer());
  const decodes = rate(() => new PDU(deliver));
  process.stdout.write(Math.round(encodes) + ' ' + Math.round(decodes) + '\n');
}

// A client application towards the gateway's SMPP server.
function esmeMode() {
  const o = options();
  const deliverStatus = Number(o.deliver_status || 0);
  let sequence = 0;
  // tls=yes: over TLS, any server certificate accepted.
  const target = { port: Number(o.port), host: '127.0.0.1' };
  if (o.local_address) target.localAddress = o.local_address;
  const socket = o.tls === 'yes'
    ? tls.connect(Object.assign({ rejectUnauthorized: false }, target))
    : net.connect(target);

  function send(pdu) {
    if (!pdu.isResponse()) pdu.sequence_number = ++sequence;
    socket.write(pdu.toBuffer());
  }

  function decodedText(pdu, value) {
    if (!Buffer.isBuffer(value) || value.length === 0) return undefined;
    try {
      const decoded = npmMessageDecode.call(pdu, value);
      return typeof decoded.message === 'string' ? decoded.message : undefined;
    } catch (e) {
      return undefined;
    }
  }

  function handle(pdu, raw) {
    if (pdu.isResponse()) {
      show('RESP', pdu, raw);
      return;
    }
    if (pdu.command === 'deliver_sm') {
      const text = decodedText(pdu, pdu.short_message);
      const payloadText = decodedText(pdu, pdu.message_payload);
      if (text !== undefined) pdu.text = text;
      if (payloadText !== undefined) pdu.payload_text = payloadText;
    }
    show('PDU', pdu, raw);
    if (pdu.command === 'deliver_sm') {
      if (o.deliver_resp !== 'no') send(pdu.response(deliverStatus ? { command_status: deliverStatus } : {}));
    } else if (pdu.command === 'enquire_link') {
      if (o.enquire_resp !== 'no') send(pdu.response());
    } else if (pdu.command === 'unbind') {
      send(pdu.response());
      socket.end();
    }
  }

  socket.on(o.tls === 'yes' ? 'secureConnect' : 'connect', () => {
    process.stdout.write('CONNECTED\n');
    const kind = o.bind || 'transceiver';
    if (kind === 'none') return;
    send(new PDU('bind_' + kind, {
      system_id: o.system_id || '', password: o.password || '', system_type: o.system_type || '',
      interface_version: Number(o.interface_version || 0x34) }));
  });
  readPdus(socket, handle);
  socket.on('close', () => process.stdout.write('CLOSED\n'));
  socket.on('error', (e) => process.stdout.write('ERROR\tmessage=' + encodeURIComponent(String(e.message)) + '\n'));

  lines((line) => {
    try {
      const command = JSON.parse(line);
      if (command.send) send(new PDU(command.send, fromPlain(command.fields)));
      else if (command.raw) socket.write(Buffer.from(command.raw, 'hex'));
      else if (command.close) socket.end();
    } catch (e) {
      process.stdout.write('ERROR\tmessage=' + encodeURIComponent(String(e.message)) + '\n');
    }
  });
}

const mode = process.argv[2];
if (mode === 'bench') benchMode();
else if (mode === 'decode') decodeMode();
else if (mode === 'encode') encodeMode();
else if (mode === 'smsc') smscMode();
else if (mode === 'esme') esmeMode();
else {
  process.stderr.write('usage: node smpp_peer.js smsc|esme|decode|encode [key=value ...]\n');
  process.exit(2);
}
