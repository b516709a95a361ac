// The OMA client provisioning compiler (see oma_prov_compiler.h).
//
// The code page is one value for tags and attributes alike: a switch before
// an element token goes into the output, one inside an attribute list into
// the attribute bytes.  Attribute values are looked up in the table of their
// attribute in order; an entry is passed over when it needs provisioning 1.2
// (P12) and that is off, when it lives on code page 1 (SW) and switching is
// disabled, and (IPV4) when the current page is not 0.  Entries marked
// "both" exist on both pages and never switch.
#include "gateway/wap/oma_prov_compiler.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/wsp/xml_scan.h"
#include "gateway/wap/wbxml_compiler.h"

namespace {

// Flags of a table entry, which may be combined: an entry with both kP12 and kSw needs
// provisioning 1.2 as well as code page 1.
enum : unsigned {
  kP12 = 1,        // a provisioning 1.2 token
  kSw = 2,         // on code page 1
  kBoth = 4,       // on both pages: no switch
  kPage0Only = 8,  // only while the current page is 0
  kTypeStart = 16  // written behind the TYPE attribute start 0x50
};

// One text and the byte that replaces it. An entry without flags lives on page 0 and is usable
// with either provisioning version.
struct ProvisioningToken {
  std::string_view value;
  unsigned char token;
  unsigned flags = 0;
  // Has no meaning for a kBoth entry, for which WriteTableAttribute does not ask the page.
  int Page() const { return (flags & kSw) != 0 ? 1 : 0; }
};

// Bytes repeat across the pages: 0x55 is NAPDEF on page 0 and APPLICATION on page 1, so a wrong
// page flag changes the meaning of the document. WLAN must stay last, because the pre-pass takes
// the first 17 entries; a new type belongs in front of it, with that count raised.
constexpr ProvisioningToken kTypes[] = {
    {"PXLOGICAL", 0x51},
    {"PXPHYSICAL", 0x52},
    {"PORT", 0x53, kBoth},
    {"VALIDITY", 0x54},
    {"NAPDEF", 0x55},
    {"BOOTSTRAP", 0x56},
    {"VENDORCONFIG", 0x57},
    {"CLIENTIDENTITY", 0x58, kBoth},
    {"PXAUTHINFO", 0x59},
    {"NAPAUTHINFO", 0x5A},
    {"ACCESS", 0x5B},
    {"BEARERINFO", 0x5C, kP12},
    {"DNS-ADDRINFO", 0x5D, kP12},
    {"APPLICATION", 0x55, kSw},
    {"APPADDR", 0x56, kSw},
    {"APPAUTH", 0x57, kSw},
    {"RESOURCE", 0x59, kSw},
    {"WLAN", 0xBC, kP12 | kTypeStart},
};
// The pre-pass leaves out the types' table values, WLAN aside.
constexpr size_t kTypesOfThePrepass = 17;

// Each byte stands for the name attribute together with its value. The page 1 entries reuse bytes
// of page 0: 0x2E is WSP-VERSION there and AACCEPT here.
constexpr ProvisioningToken kNames[] = {
    {"NAME", 0x07, kBoth},
    {"NAP-ADDRESS", 0x08},
    {"NAP-ADDRTYPE", 0x09},
    {"CALLTYPE", 0x0A},
    {"VALIDUNTIL", 0x0B},
    {"AUTHTYPE", 0x0C},
    {"AUTHNAME", 0x0D},
    {"AUTHSECRET", 0x0E},
    {"LINGER", 0x0F},
    {"BEARER", 0x10},
    {"NAPID", 0x11},
    {"COUNTRY", 0x12},
    {"NETWORK", 0x13},
    {"INTERNET", 0x14, kBoth},
    {"PROXY-ID", 0x15},
    {"PROXY-PROVIDER-ID", 0x16},
    {"DOMAIN", 0x17},
    {"PROVURL", 0x18},
    {"PXAUTH-TYPE", 0x19},
    {"PXAUTH-ID", 0x1A},
    {"PXAUTH-PW", 0x1B},
    {"STARTPAGE", 0x1C, kBoth},
    {"BASAUTH-ID", 0x1D},
    {"BASAUTH-PW", 0x1E},
    {"PUSHENABLED", 0x1F},
    {"PXADDR", 0x20},
    {"PXADDRTYPE", 0x21},
    {"TO-NAPID", 0x22, kBoth},
    {"PORTNBR", 0x23, kBoth},
    {"SERVICE", 0x24, kBoth},
    {"LINKSPEED", 0x25},
    {"DNLINKSPEED", 0x26},
    {"LOCAL-ADDR", 0x27},
    {"LOCAL-ADDRTYPE", 0x28},
    {"CONTEXT-ALLOW", 0x29},
    {"TRUST", 0x2A},
    {"MASTER", 0x2B},
    {"SID", 0x2C},
    {"SOC", 0x2D},
    {"WSP-VERSION", 0x2E},
    {"PHYSICAL-PROXY-ID", 0x2F},
    {"CLIENT-ID", 0x30},
    {"DELIVERY-ERR-SDU", 0x31},
    {"DELIVERY-ORDER", 0x32},
    {"TRAFFIC-CLASS", 0x33},
    {"MAX-SDU-SIZE", 0x34},
    {"MAX-BITRATE-UPLINK", 0x35},
    {"MAX-BITRATE-DNLINK", 0x36},
    {"RESIDUAL-ERR", 0x37},
    {"SDU-ERROR-RATIO", 0x38},
    {"TRAFFIC-HANDL-PRO", 0x39},
    {"TRANSFER-DELAY", 0x3A},
    {"GUARANTEED-BITRATE-UPLINK", 0x3B},
    {"GUARANTEED-BITRATE-DNLINK", 0x3C},
    {"PXADDR-FQDN", 0x3D},
    {"PROXY-PW", 0x3E},
    {"PPGAUTH-TYPE", 0x3F},
    {"PULLENABLED", 0x47},
    {"DNS-ADDR", 0x48},
    {"MAX-NUM-RETRY", 0x49},
    {"FIRST-RETRY-TIMEOUT", 0x4A},
    {"REREG-THRESHOLD", 0x4B},
    {"T-BIT", 0x4C},
    {"AUTH-ENTITY", 0x4E},
    {"SPI", 0x4F},
    {"DIRECTION", 0x60, kP12},
    {"DNS-ADDRTYPE", 0x61, kP12},
    {"DNS-PRIORITY", 0x62, kP12},
    {"SOURCE-STATISTICS-DESCRIPTOR", 0x63, kP12},
    {"SIGNALLING-INDICATION", 0x64, kP12},
    {"DEFGW", 0x65, kP12},
    {"NETWORKMASK", 0x66, kP12},
    {"USECB", 0x67, kP12},
    {"CBNBR", 0x68, kP12},
    {"PPPCOMP", 0x69, kP12},
    {"USEPTXTLOG", 0x6A, kP12},
    {"GPRSPDP", 0x6B, kP12},
    {"MODEMINIT", 0x6C, kP12},
    {"IPADDRFROMSERVER", 0x6D, kP12},
    {"IPDNSADDRFROMSERVER", 0x6E, kP12},
    {"IPV6ADDRFROMSERVER", 0x6F, kP12},
    {"IFNETWORKS", 0x70, kP12},
    {"AACCEPT", 0x2E, kSw},
    {"AAUTHDATA", 0x2F, kSw},
    {"AAUTHLEVEL", 0x30, kSw},
    {"AAUTHNAME", 0x31, kSw},
    {"AAUTHSECRET", 0x32, kSw},
    {"AAUTHTYPE", 0x33, kSw},
    {"ADDR", 0x34, kSw},
    {"ADDRTYPE", 0x35, kSw},
    {"APPID", 0x36, kSw},
    {"APROTOCOL", 0x37, kSw},
    {"PROVIDER-ID", 0x38, kSw},
    {"TO-PROXY", 0x39, kSw},
    {"URI", 0x3A, kSw},
    {"RULE", 0x3B, kSw},
    {"APPREF", 0x3C, kP12 | kSw},
    {"TO-APPREF", 0x3D, kP12 | kSw},
};

// Unlike the types and names, these bytes stand for the value alone and need the attribute start
// 0x06 in front. IPV4 is usable only while page 0 is current; on page 1 it is written as text
// instead.
constexpr ProvisioningToken kValues[] = {
    {"IPV4", 0x85, kPage0Only},
    {"IPV6", 0x86, kBoth},
    {"E164", 0x87, kBoth},
    {"ALPHA", 0x88, kBoth},
    {"APN", 0x89},
    {"SCODE", 0x8A},
    {"TETRA-ITSI", 0x8B},
    {"MAN", 0x8C},
    {"APPSRV", 0x8D, kSw},
    {"OBEX", 0x8E, kSw},
    {"PPP", 0x8F, kP12},
    {"ANALOG-MODEM", 0x90},
    {"V.120", 0x91},
    {"V.110", 0x92},
    {"X.31", 0x93},
    {"BIT-TRANSPARENT", 0x94},
    {"DIRECT-ASYNCHRONOUS-DATA-SERVICE", 0x95},
    {"PAP", 0x9A},
    {"CHAP", 0x9B},
    {"HTTP-BASIC", 0x9C},
    {"HTTP-DIGEST", 0x9D},
    {"WTLS-SS", 0x9E},
    {"MD5", 0x9F},
    {"GSM-USSD", 0xA2},
    {"GSM-SMS", 0xA3},
    {"ANSI-136-GUTS", 0xA4},
    {"IS-95-CDMA-SMS", 0xA5},
    {"IS95-CDMA-CSD", 0xA6},
    {"IS95-CDMA-PACKET", 0xA7},
    {"ANSI-136-CSD", 0xA8},
    {"ANSI-136-GPRS", 0xA9},
    {"GSM-CSD", 0xAA},
    {"GSM-GPRS", 0xAB},
    {"AMPS-CDPD", 0xAC},
    {"PDC-CSD", 0xAD},
    {"PDC-PACKET", 0xAE},
    {"IDEN-SMS", 0xAF},
    {"IDEN-CSD", 0xB0},
    {"IDEN-PACKET", 0xB1},
    {"FLEX/REFLEX", 0xB2},
    {"PHS-SMS", 0xB3},
    {"PHS-CSD", 0xB4},
    {"TETRA-SDS", 0xB5},
    {"TETRA-PACKET", 0xB6},
    {"ANSI-136-GHOST", 0xB7},
    {"MOBITEX-MPAK", 0xB8},
    {"CDMA2000-1X-SIMPLE-IP", 0xB9},
    {"CDMA2000-1X-MOBILE-IP", 0xBA},
    {"3G-GSM", 0xBB, kP12},
    {"WLAN", 0xBC, kP12},
    {"AUTOBAUDING", 0xC5},
    {"CL-WSP", 0xCA},
    {"CO-WSP", 0xCB},
    {"CL-SEC-WSP", 0xCC},
    {"CO-SEC-WSP", 0xCD},
    {"CL-SEC-WTA", 0xCE},
    {"CO-SEC-WTA", 0xCF},
    {"OTA-HTTP-TO", 0xD0},
    {"OTA-HTTP-TLS-TO", 0xD1},
    {"OTA-HTTP-PO", 0xD2},
    {"OTA-HTTP-TLS-PO", 0xD3},
    {"AAA", 0xE0},
    {"HA", 0xE1},
    {"DOWNLINK", 0xE8, kP12},
    {"UPLINK", 0xE9, kP12},
};

// The three attributes whose values have tables, with the attribute start
// a value outside the table is written behind.
enum class TableAttribute { kType, kName, kValue };
// The start byte belongs to page 0 and says which attribute the text or token behind it is for.
struct AttributeTable {
  std::span<const ProvisioningToken> tokens;
  unsigned char start;
};
// Indexed by TableAttribute, so the order here must follow that enumeration.
constexpr AttributeTable kTables[] = {{kTypes, 0x50}, {kNames, 0x05}, {kValues, 0x06}};

// Starts a version attribute whose value follows as text; kVersion10 covers the attribute and the
// value "1.0" in one byte.
constexpr unsigned char kVersionStart = 0x45;
constexpr unsigned char kVersion10 = 0x46;

// Writes one attribute as a token when its table has a usable one, else as start byte and text.
// From page 0, type APPLICATION gives a switch to page 1 and 0x55, name PORTNBR gives 0x23 alone,
// and value CHAP gives 0x06 0x9B.
void WriteTableAttribute(WbxmlCompilation& c, TableAttribute which, std::string& value) {
  const AttributeTable& table = kTables[static_cast<size_t>(which)];
  for (const ProvisioningToken& entry : table.tokens) {
    // An entry that is passed over does not end the search. If no later entry matches, the value
    // is written as text, so a 1.2 name still reaches the phone when 1.2 is off.
    if ((entry.flags & kP12) != 0 && !c.provisioning12) continue;
    if ((entry.flags & kSw) != 0 && c.disableCodePageSwitch) continue;
    if ((entry.flags & kPage0Only) != 0 && c.page != 0) continue;
    if (!EqualsNoCase(entry.value, value)) continue;
    // The switch has to come before the token, since the same byte means something else on the
    // other page.
    if ((entry.flags & kBoth) == 0) EmitWbxmlSwitchPage(c.page, c.out, entry.Page());
    if (which == TableAttribute::kValue) c.out.Put(table.start);
    // WLAN as a type has only a value token, so it is written as 0x50 0xBC.
    if ((entry.flags & kTypeStart) != 0) c.out.Put(table.start);
    c.out.Put(entry.token);
    return;
  }
  // The three start bytes are page 0 tokens, so text values need that page whatever came before.
  EmitWbxmlSwitchPage(c.page, c.out, 0);
  c.out.Put(table.start);
  WriteWbxmlAttributeText(c, value);
}

void WriteVersionAttribute(WbxmlCompilation& c, std::string& value) {
  EmitWbxmlSwitchPage(c.page, c.out, 0);
  if (EqualsNoCase(value, "1.0")) {
    c.out.Put(kVersion10);
    return;
  }
  c.out.Put(kVersionStart);
  // Turns 1.2 tokens on for what is written after this attribute, even when the setting has them
  // off; it never turns them off. "1.2" to "1.9" qualify, while "1.1" and "1.10" do not, as only
  // the third character is tested.
  if (value.size() >= 3 && StartsWithNoCase(value, "1.") && value[2] >= '2' && value[2] <= '9')
    c.provisioning12 = true;
  WriteWbxmlAttributeText(c, value);
}

// The attributes of a start tag, name by name.
const char* ReadProvisioningAttributes(WbxmlCompilation& c, const char* p) {
  // The order matters: index 0 is the version, and the others less one are the TableAttribute
  // values.
  static constexpr std::string_view kKnown[] = {"version", "type", "name", "value"};
  std::string name;
  std::string value;
  for (;;) {
    if (AtEndOfAttributes(c, p)) return p;
    const char* before = p;
    p = ReadXmlAttributeName(p, name, 250);
    if (name.empty()) {
      // Steps over a character that begins no name; without this the loop would stay on it for
      // ever.
      if (p == before) ++p;
      continue;
    }
    size_t known = 0;
    while (known < std::size(kKnown) && !EqualsNoCase(kKnown[known], name)) ++known;
    const bool hasValue = *p == '=';
    value.clear();
    // The value is read before it is known whether the attribute will be written, so that one left
    // out because literals are disabled is skipped as a whole.
    if (hasValue) p = ReadXmlAttributeValue(p, value, kMaxXmlValueLength);
    if (known < std::size(kKnown)) {
      c.knownAttributeSeen = true;
      if (!hasValue) continue;  // no value: nothing is written
      if (known == 0) {
        WriteVersionAttribute(c, value);
      } else {
        WriteTableAttribute(c, static_cast<TableAttribute>(known - 1), value);
      }
    } else if (!c.disableLiterals) {
      // An unknown attribute is written as the literal token, the offset of its name in the string
      // table and then its value, if it has one.
      EmitWbxmlSwitchPage(c.page, c.out, 0);
      const long offset = StringTableOffsetFor(c, name);
      // The name has no place in the string table, so the attribute cannot be written. Returning
      // the end of the text means that nothing after it is read either.
      if (offset < 0) return p + std::strlen(p);
      c.knownAttributeSeen = true;
      c.out.Put(kWbxmlLiteral);
      c.out.PutUintvar(static_cast<uint32_t>(offset));
      if (hasValue) WriteWbxmlAttributeText(c, value);
    }
  }
}

// --- The string-table pre-pass ------------------------------------------------

bool InPrepassTable(TableAttribute which, std::string_view value) {
  // Looks at the text alone, not at flags or pages: a 1.2 name such as DIRECTION stays out of the
  // string table even when 1.2 is off and it is written as text.
  std::span<const ProvisioningToken> tokens = kTables[static_cast<size_t>(which)].tokens;
  if (which == TableAttribute::kType) tokens = tokens.first(kTypesOfThePrepass);
  for (const ProvisioningToken& entry : tokens) {
    if (EqualsNoCase(entry.value, value)) return true;
  }
  return false;
}

// Accepts plain ASCII values of three characters or more, up to the maximum, that have no token.
// The value is raw document text here, so an "&" may begin an entity that is not yet resolved.
bool IsPrepassEligible(TableAttribute which, std::string_view value) {
  if (value.size() <= 2 || value.size() > kMaxProvisioningPrepassValue) return false;
  for (char ch : value) {
    if (ch == '$' || ch == '&' || static_cast<unsigned char>(ch) > 0x7F) return false;
  }
  return !InPrepassTable(which, value);
}

// Every quoted value of a type, name or value attribute anywhere in the
// text that occurs at least twice goes into the string table, as far as it
// holds; the values met once are remembered as far as their list holds.
void FillProvisioningStringTable(WbxmlCompilation& c, const char* xml) {
  // Views into the document text, not copies, so that text must stay in place and unchanged during
  // the pass.
  std::vector<std::string_view> seenOnce;
  size_t seenOnceBytes = 0;
  const char* p = xml;
  while ((p = FindProvisioningAttribute(p)) != nullptr) {
    // The first letter is enough, as FindProvisioningAttribute stops only at one of the three
    // names.
    const TableAttribute which = *p == 't'   ? TableAttribute::kType
                                 : *p == 'n' ? TableAttribute::kName
                                             : TableAttribute::kValue;
    // The match ended in "=", so the search for it cannot fail.
    p = std::strchr(p, '=') + 1;
    while (*p != 0 && static_cast<unsigned char>(*p) <= 0x20) ++p;
    // Only double quotes are followed. The position is already past the "=", so the next search
    // moves on.
    if (*p != '"') continue;
    const char* start = ++p;
    while (*p != 0 && *p != '"') ++p;
    const std::string_view value(start, static_cast<size_t>(p - start));
    // When the closing quote is missing, the position is at the end of the text and the next
    // search ends the loop.
    if (*p == '"') ++p;
    // A value already in the table is not counted again. Of three equal values, the first is
    // remembered, the second puts the text into the table and the third stops here.
    if (!IsPrepassEligible(which, value) || c.table.Find(value) >= 0) continue;
    bool seen = false;
    for (std::string_view once : seenOnce) {
      // Compares exactly, unlike the token tables: values that differ in case are separate
      // strings.
      if (once == value) {
        seen = true;
        break;
      }
    }
    if (seen) {
      c.table.Add(value);  // refused when the table would pass its maximum
    } else if (seenOnceBytes + value.size() + 1 <= kMaxProvisioningSeenOnce) {
      seenOnce.push_back(value);
      // Counts one byte more than the text for each value, as the test above does, so the total
      // stays within kMaxProvisioningSeenOnce.
      seenOnceBytes += value.size() + 1;
    }
  }
}

// The longer spelling stands first because the shorter one is a prefix of it.
constexpr std::string_view kRoots[] = {"<wap-provisioningdoc", "<wap-provisioning"};
constexpr std::string_view kStops[] = {"wap-provisioningdoc", "wap-provisioning"};
// Both root spellings give the same token. The two inner elements have the same token on either
// page, so they need no switch and are written on whatever page the last attribute left.
constexpr WbxmlTag kTags[] = {{"wap-provisioningdoc", 0x05, 0},
                              {"wap-provisioning", 0x05, 0},
                              {"characteristic", 0x06, kCurrentPage},
                              {"parm", 0x07, kCurrentPage}};

// Constant and shared by all calls; what depends on the settings goes into the WbxmlDocumentSetup
// of each call.
constexpr WbxmlKind kProvisioningKind = {.realm = "OTAOMACompile",
                                         .roots = kRoots,
                                         .stopNames = kStops,
                                         .tags = kTags,
                                         .readAttributes = ReadProvisioningAttributes,
                                         .literalTags = true};

bool ReadBoolSetting(const char* key, const char* def, unsigned size) {
  return ParseBoolSetting(ReadTolvaKey(key, def, size).c_str()) != 0;
}

}  // namespace

// Returns the first letter of the next match, or null at the end of the text. The names must be in
// lower case with the "=" directly behind, which is stricter than ReadProvisioningAttributes; this
// decides only which values the pre-pass considers.
const char* FindProvisioningAttribute(const char* text) {
  // One scan for the three, so that a search costs the distance to what it
  // finds, not the rest of the document.
  for (const char* p = text; *p != 0; ++p) {
    // The comparison stops at the terminator, so a name cut off by the end of the text is not read
    // past.
    if ((*p == 't' && std::strncmp(p, "type=", 5) == 0) ||
        (*p == 'n' && std::strncmp(p, "name=", 5) == 0) ||
        (*p == 'v' && std::strncmp(p, "value=", 6) == 0))
      return p;
  }
  return nullptr;
}

// Turns the settings into a setup and leaves the document to CompileWbxmlDocument, which works
// with the tables and the attribute reader above. The settings are read on every call, so a change
// applies from the next document on.
uint32_t OTAOMACompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8) {
  WbxmlDocumentSetup setup;
  setup.version = 0x03;
  setup.publicId = 0x0B;
  // Only the starting value: a version attribute of 1.2 or later turns it on during the
  // compilation.
  setup.provisioning12 = ReadBoolSetting("UseOMAProvCont12", "No", 8192);
  // With switching disabled, names and types that exist only on page 1 are written as text.
  setup.disableCodePageSwitch = ReadBoolSetting("DisableOMACodePageSwitch", "No", 8192);
  if (ReadBoolSetting("OTAUseWBXMLStringTable", "Yes", 2048))
    setup.fillStringTable = FillProvisioningStringTable;
  // Attributes with unknown names are then dropped instead of being written through the string
  // table.
  setup.disableLiterals = gSettings.omaProvisioningContentDisableLiterals != 0;
  return CompileWbxmlDocument(kProvisioningKind, setup, xml, out, inputUtf8, outputUtf8);
}
