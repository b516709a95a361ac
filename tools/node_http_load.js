// A web load through node's own http module, as an operator's node client
// sends it: `sockets` requests in flight, kept alive by an Agent (dialled
// again when the server closes) or a new connection for every request.
//
//   node node_http_load.js PORT COUNT FIRST STEP SOCKETS keep|close TEMPLATE ACCEPT
//
// Message i (FIRST, FIRST+STEP, ... below COUNT) is a GET of TEMPLATE with
// "@R@" replaced by i modulo 10^7 in seven digits and "@N@" by i.  An
// answer is accepted when its status is 2xx and its body holds ACCEPT.
// Prints "ready" once started, then waits for its standard input to end
// (so that several processes begin together); at the end prints
// "accepted A refused R" and a "refused i" line per message not accepted.
'use strict';
const http = require('http');

const [port, count, first, step, sockets] = process.argv.slice(2, 7).map(Number);
const mode = process.argv[7];
const template = process.argv[8];
const acceptText = process.argv[9];
if (!(port > 0) || !(count >= 0) || !(step > 0) || !(sockets > 0) || !template ||
    (mode !== 'keep' && mode !== 'close')) {
  console.error('usage: node_http_load.js PORT COUNT FIRST STEP SOCKETS keep|close TEMPLATE ACCEPT');
  process.exit(2);
}
const agent = new http.Agent({keepAlive: mode === 'keep', maxSockets: sockets});

function target(i) {
  return template.replace('@R@', String(i % 10000000).padStart(7, '0')).replace('@N@', String(i));
}

function get(i) {
  return new Promise((resolve) => {
    const request = http.get({host: '127.0.0.1', port, path: target(i), agent}, (response) => {
      let body = '';
      response.setEncoding('latin1');
      response.on('data', (piece) => { body += piece; });
      response.on('end', () => {
        resolve(response.statusCode >= 200 && response.statusCode < 300 && body.includes(acceptText));
      });
      response.on('error', () => resolve(false));
    });
    request.setTimeout(30000, () => request.destroy());
    request.on('error', () => resolve(false));
  });
}

let next = first;
let accepted = 0;
const refused = [];
async function worker() {
  for (let i = next; i < count; i = next) {
    next += step;
    if (await get(i)) ++accepted;
    else refused.push(i);
  }
}

console.log('ready');
process.stdin.resume();
process.stdin.on('end', async () => {
  await Promise.all(Array.from({length: sockets}, worker));
  agent.destroy();
  let out = `accepted ${accepted} refused ${refused.length}\n`;
  for (const i of refused) out += `refused ${i}\n`;
  process.stdout.write(out, () => process.exit(0));
});
