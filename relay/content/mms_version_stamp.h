// An m-retrieve-conf made fit for the MMS version the recipient's handset
// speaks, as the retrieval sends it: header fields that version does not
// define are taken out, and the X-Mms-MMS-Version field says that version.
//
// Fields kept, by code, and the highest code each version keeps:
//   1.0 (0x90)  Cc 82, Content-Type 84, Date 85, Delivery-Report 86, From 89,
//               Message-Class 8A, Message-ID 8B, Message-Type 8C,
//               MMS-Version 8D, Priority 8F, Read-Report 90, Subject 96,
//               To 97, Transaction-Id 98                    limit 0x98
//   1.1 (0x91)  + Retrieve-Status 99, Retrieve-Text 9A, Reply-Charging 9C
//               to 9F, Previously-Sent-By A0, -Date A1      limit 0xA1
//   1.2 (0x92)  + MM-State A3, MM-Flags A4, Distribution-Indicator B1
//                                                           limit 0xB3
//   1.3 and any other byte: + Applic-ID B7, Reply-Applic-ID B8,
//               Aux-Applic-Info B9, Content-Class BA, DRM-Content BB,
//               Replace-ID BD                               limit 0xBF
// Every other well-known field (Bcc, Expiry, Message-Size ...) is taken out
// for every version; application headers (a text name) stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Takes the fields `version` does not keep out of the PDU header at the
// start of `block` (the first bytes of the message; the walk ends at the
// Content-Type field or where the block ends).  Result the bytes removed.
size_t StripMmsFieldsForVersion(std::string& block, uint8_t version);

// Puts `version` (when its high bit is set) into an X-Mms-MMS-Version field
// whose value is a short integer, looking no further than Content-Type.
// Result 1 when the field was stamped.
int StampMmsVersionField(std::string& block, uint8_t version);

// "1.3", "1.2", "1.1" for 0x93, 0x92, 0x91; "1.0" otherwise.
const char* MmsVersionText(uint8_t version);
