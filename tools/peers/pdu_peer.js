// npm's node-pdu as an independent reader and writer of SMS PDUs.
//   node pdu_peer.js decode <hex>              fields of a PDU (SMSC field
//                                              first), "key=value" a line
//   node pdu_peer.js deliver <address> <text> [ucs2]
//                                              an SMS-DELIVER as hex
'use strict';
const pdu = require('node-pdu');

const [mode, a, b, c] = process.argv.slice(2);
if (mode === 'decode') {
  const m = pdu.parse(a);
  const kind = m instanceof pdu.Submit ? 'Submit' : m instanceof pdu.Deliver ? 'Deliver' : 'Report';
  const part = m.data.parts[0];
  const fields = {
    Type: kind,
    Number: (m.address.type.getValue() === 0x91 && m.address.phone ? '+' : '') + (m.address.phone || ''),
    SMSC: m.serviceCenterAddress.phone || '',
    ReplyPath: m.type.replyPath,
    StatusReport: m.type.statusReportRequest,
    UDHI: m.type.userDataHeader,
    Reference: m.messageReference,
    PID: m.protocolIdentifier.getValue(),
    DCS: m.dataCodingScheme.getValue(),
    UDH: part && part.header ? part.header.toString() : '',
    Text: m.data.getText(),
  };
  for (const [k, v] of Object.entries(fields)) process.stdout.write(`${k}=${v}\n`);
} else if (mode === 'deliver') {
  const options = {};
  if (c === 'ucs2') {
    const dcs = new pdu.utils.DCS();
    dcs.setTextAlphabet(pdu.utils.DCS.ALPHABET_UCS2);
    options.dataCodingScheme = dcs;
  }
  const m = new pdu.Deliver(a, b, options);
  for (const s of m.getPartStrings()) process.stdout.write(s.toUpperCase() + '\n');
}
