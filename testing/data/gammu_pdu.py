#!/usr/bin/python3
"""python3-gammu as an independent reader and writer of SMS PDUs.

decode <hex>          prints the fields of a PDU that starts with its SMSC
                      field, one "key=value" a line
encode <layout> <json> prints the hex PDU (SMSC field first) gammu builds for
                      the message described (Number, SMSC, Text, Coding, UDH
                      hex, DeliveryStatus, MessageReference)
"""
import json
import sys

import gammu

# A text gammu decodes into lone surrogates (user data that is not what its
# coding says) is shown escaped, so the test sees the field, not a traceback.
sys.stdout.reconfigure(errors="backslashreplace")


def decode(hex_text):
    d = gammu.DecodePDU(bytes.fromhex(hex_text), True)
    text = d['Text']
    if isinstance(text, bytes):
        text = text.hex().upper()
    fields = {
        'Type': d['Type'], 'Number': d['Number'], 'SMSC': d['SMSC']['Number'],
        'Validity': d['SMSC']['Validity'], 'Text': text, 'Coding': d['Coding'],
        'UDH': d['UDH']['Text'].hex().upper(), 'ReplyViaSameSMSC': d['ReplyViaSameSMSC'],
        'MessageReference': d['MessageReference'], 'Class': d['Class'],
        'DeliveryStatus': d.get('DeliveryStatus', ''),
    }
    for key, value in fields.items():
        print('%s=%s' % (key, value))


def encode_hex(layout, m):
    """The hex PDU gammu builds for the message `m` (a dict as above)."""
    sms = {'Number': m['Number'], 'SMSC': {'Number': m.get('SMSC', ''), 'Location': 0},
           'Folder': 1, 'Location': 0, 'InboxFolder': 1, 'State': 'Read', 'Class': -1,
           'Coding': m.get('Coding', 'Default_No_Compression'), 'Type': 'Status_Report' if layout == 'StatusReport' else layout,
           'Memory': 'SM', 'Name': ''}
    if 'UDH' in m:
        sms['UDH'] = {'Type': 'UserUDH', 'Text': bytes.fromhex(m['UDH'])}
    if m.get('Coding') == '8bit':
        sms['Text'] = bytes.fromhex(m['Text'])
    else:
        sms['Text'] = m.get('Text', '')
    if 'DeliveryStatus' in m:
        sms['DeliveryStatus'] = m['DeliveryStatus']
    if 'MessageReference' in m:
        sms['MessageReference'] = m['MessageReference']
    return gammu.EncodePDU(sms, Layout=layout).hex().upper()


def encode(layout, description):
    print(encode_hex(layout, json.loads(description)))


if __name__ == '__main__':
    if sys.argv[1] == 'decode':
        decode(sys.argv[2])
    else:
        encode(sys.argv[2], sys.argv[3])
