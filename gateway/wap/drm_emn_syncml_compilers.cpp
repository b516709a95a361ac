// The OMA DRM, ROAP, e-mail notification and SyncML compilers (see
// drm_emn_syncml_compilers.h): their tables and the writers that set them
// apart from the rest of the family.
#include "gateway/wap/drm_emn_syncml_compilers.h"

#include <string>
#include <string_view>

#include "core/base/base64.h"
#include "core/base/text_utils.h"
#include "gateway/wap/wbxml_compiler.h"

namespace {

// --- OMA DRM rights (the DRM REL 1.0 tables) ------------------------------------------

constexpr std::string_view kDrmRoots[] = {"<o-ex:rights"};
constexpr std::string_view kDrmStop[] = {"o-ex:rights"};
constexpr unsigned char kKeyValueToken = 0x0C;
// Element tokens start at 0x05 because WBXML keeps 0x00 to 0x04 for global tokens such as END.
// They must also stay below 0x40, since the two high bits of a tag octet mark attributes and
// content; the highest here is 0x17.
constexpr WbxmlTag kDrmTags[] = {{"o-ex:rights", 0x05},     {"o-ex:context", 0x06},
                                 {"o-dd:version", 0x07},    {"o-dd:uid", 0x08},
                                 {"o-ex:agreement", 0x09},  {"o-ex:asset", 0x0A},
                                 {"ds:KeyInfo", 0x0B},      {"ds:KeyValue", kKeyValueToken},
                                 {"o-ex:permission", 0x0D}, {"o-dd:play", 0x0E},
                                 {"o-dd:display", 0x0F},    {"o-dd:execute", 0x10},
                                 {"o-dd:print", 0x11},      {"o-ex:constraint", 0x12},
                                 {"o-dd:count", 0x13},      {"o-dd:datetime", 0x14},
                                 {"o-dd:start", 0x15},      {"o-dd:end", 0x16},
                                 {"o-dd:interval", 0x17}};
// The order carries meaning: WriteDrmAttribute turns the position into the attribute token, 0x05
// for xmlns:o-ex up to 0x07 for xmlns:ds, and uses the same position to index kDrmNamespaces. A
// new entry needs a partner at the same place in that table, or the lookup would read past its
// end.
constexpr WbxmlAttributeName kDrmAttributes[] = {{"xmlns:o-ex"}, {"xmlns:o-dd"}, {"xmlns:ds"}};
// The namespace of each attribute, written as its value token 0x85 + index.
constexpr std::string_view kDrmNamespaces[] = {"http://odrl.net/1.1/ODRL-EX",
                                               "http://odrl.net/1.1/ODRL-DD",
                                               "http://www.w3.org/2000/09/xmldsig#/"};

// Writes the start token and then the value, as a single token when it is the namespace expected
// for that very attribute. For xmlns:o-dd, index 1, the ODRL-DD namespace gives 0x06 0x86, while
// the ODRL-EX namespace on the same attribute goes out as text.
void WriteDrmAttribute(WbxmlCompilation& c, size_t index, std::string* value) {
  c.out.Put(static_cast<unsigned char>(0x05 + index));
  // A null pointer means there is no value, and the start token stands alone.
  if (value == nullptr) return;
  if (EqualsNoCase(*value, kDrmNamespaces[index])) {
    c.out.Put(static_cast<unsigned char>(0x85 + index));
  } else {
    WriteWbxmlAttributeText(c, *value);
  }
}

// The text of a ds:KeyValue is the key in base64, written as opaque bytes;
// CDATA there and every other text is ordinary content.
void WriteDrmText(WbxmlCompilation& c, std::string& text, bool cdata) {
  // lastStartToken is compared with the bare table token, so it has to hold the tag without its
  // content and attribute bits: 0x4C, a ds:KeyValue with content, would not equal 0x0C.
  if (cdata || c.lastStartToken != kKeyValueToken) {
    EncodeWbxmlContentText(c.table, text, c.out, c.coding);
    return;
  }
  unsigned char key[kMaxDrmKeyBytes + 1];  // and the decoder's terminator
  size_t count = 0;
  // The decoder is given the whole buffer size, 2049, and reports through count how many octets it
  // produced. A false result is treated as a key over the limit, and no octet of this text reaches
  // the output.
  if (!Base64DecodeLength(text.c_str(), text.size(), key, sizeof key, &count)) {
    c.failure =
        "The ds:KeyValue decodes to more than " + std::to_string(kMaxDrmKeyBytes) + " bytes";
    return;
  }
  // An empty key writes nothing, rather than an opaque block of length zero.
  if (count > 0) WriteWbxmlOpaque(c, key, count);
}

constexpr WbxmlKind kDrmKind = {.realm = "OMADRMCompile",
                                .roots = kDrmRoots,
                                .stopNames = kDrmStop,
                                .tags = kDrmTags,
                                .attributes = kDrmAttributes,
                                .writeAttribute = WriteDrmAttribute,
                                .writeText = WriteDrmText};

// --- ROAP triggers ------------------------------------------------------------------------

constexpr std::string_view kRoapRoots[] = {"<roap:roapTrigger"};
constexpr std::string_view kRoapStop[] = {"roap:roapTrigger"};
// The token is stored with the name and not derived from the position, so several spellings can
// share one: roapTrigger with and without its prefix is 0x05, and both spellings of the
// canonicalization method are 0x1C. A prefix can also make a difference: domainID is 0x10 but
// roap:domainID is 0x12.
constexpr WbxmlTag kRoapTags[] = {{"roap:roapTrigger", 0x05},
                                  {"roapTrigger", 0x05},
                                  {"registrationRequest", 0x06},
                                  {"roAcquisition", 0x07},
                                  {"joinDomain", 0x08},
                                  {"leaveDomain", 0x09},
                                  {"signature", 0x0A},
                                  {"encKey", 0x0B},
                                  {"riID", 0x0C},
                                  {"riAlias", 0x0D},
                                  {"nonce", 0x0E},
                                  {"roapURL", 0x0F},
                                  {"domainID", 0x10},
                                  {"domainAlias", 0x11},
                                  {"roap:domainID", 0x12},
                                  {"roID", 0x13},
                                  {"roAlias", 0x14},
                                  {"contentID", 0x15},
                                  {"roap:X509SPKIHash", 0x16},
                                  {"X509SPKIHash", 0x16},
                                  {"keyIdentifier", 0x17},
                                  {"hash", 0x18},
                                  {"ds:SignedInfo", 0x19},
                                  {"ds:SignatureValue", 0x1A},
                                  {"ds:KeyInfo", 0x1B},
                                  {"ds:CanonicalisationMethod", 0x1C},
                                  {"ds:CanonicalizationMethod", 0x1C},
                                  {"ds:SignatureMethod", 0x1D},
                                  {"ds:Reference", 0x1E},
                                  {"ds:RetrievalMethod", 0x1F},
                                  {"ds:Transforms", 0x20},
                                  {"ds:DigestMethod", 0x21},
                                  {"ds:DigestValue", 0x22},
                                  {"ds:Transform", 0x23},
                                  {"xenc:EncryptionMethod", 0x24},
                                  {"xenc:CipherData", 0x25},
                                  {"xenc:CipherValue", 0x26},
                                  {"extendedTrigger", 0x27},
                                  {"trgLeaveDomain", 0x28},
                                  {"deviceID", 0x29}};
// "id" and "algorithm" in exactly these letters have tokens of their own;
// other spellings fall to the next entry.
constexpr WbxmlAttributeName kRoapAttributes[] = {
    {"xsi:type"},        {"xmlns:roap"}, {"xmlns:xsi"},  {"xmlns:xenc"},
    {"xmlns:ds"},        {"xmlns:o-ex"}, {"xmlns:o-dd"}, {"xmlns:oma-dd"},
    {"version"},         {"proxy"},      {"id", true},   {"Id"},
    {"algorithm", true}, {"Algorithm"},  {"URI"},        {"type"}};
struct RoapValue {
  std::string_view value;
  unsigned char token;
};
// Some entries begin with another entry, such as the xmldsig# namespace and the same text followed
// by sha1. This works because whole values are compared; with prefix matching in this order the
// shorter entry, 0x89, would win over 0x8D.
constexpr RoapValue kRoapValues[] = {{"urn:oma:bac:dldrm:roap-1.0", 0x85},
                                     {"http://odrl.net/1.1/ODRL-EX", 0x86},
                                     {"http://odrl.net/1.1/ODRL-DD", 0x87},
                                     {"http://www.openmobilealliance.com/oma-dd", 0x88},
                                     {"http://www.w3.org/2000/09/xmldsig#", 0x89},
                                     {"http://www.w3.org/2001/04/xmlenc#", 0x8A},
                                     {"http://www.w3.org/2001/XMLSchema", 0x8B},
                                     {"http://www.w3.org/2001/XMLSchema-instance", 0x8B},
                                     {"roap:X509SPKIHash", 0x8C},
                                     {"http://www.w3.org/2000/09/xmldsig#sha1", 0x8D},
                                     {"http://www.w3.org/2001/10/xml-exc-c14n#", 0x8E},
                                     {"http://www.w3.org/2000/09/xmldsig#hmac-sha1", 0x8F},
                                     {"1.0", 0x90},
                                     {"1.1", 0x90},
                                     {"2.0", 0x91},
                                     {"2.1", 0x92},
                                     {"identificationRequest", 0x93},
                                     {"roUploadRequest", 0x94},
                                     {"meteringReport", 0x95},
                                     {"leaveDomain", 0x96}};

// The start token comes from the position in kRoapAttributes, so inserting an entry there shifts
// the tokens of those after it. The version attribute is at index 8 and gives 0x0D; with the value
// 1.0 it is written as 0x0D 0x90.
void WriteRoapAttribute(WbxmlCompilation& c, size_t index, std::string* value) {
  c.out.Put(static_cast<unsigned char>(0x05 + index));
  if (value == nullptr) return;
  // The search ignores which attribute is being written: a value found in the table gets its token
  // under any name.
  for (const RoapValue& v : kRoapValues) {
    if (EqualsNoCase(v.value, *value)) {
      c.out.Put(v.token);
      return;
    }
  }
  WriteWbxmlAttributeText(c, *value);
}

constexpr WbxmlKind kRoapKind = {.realm = "OMAROAPCompile",
                                 .roots = kRoapRoots,
                                 .stopNames = kRoapStop,
                                 .tags = kRoapTags,
                                 .attributes = kRoapAttributes,
                                 .writeAttribute = WriteRoapAttribute,
                                 .collapseEmpty = true};

// --- E-mail notification ----------------------------------------------------------------------

constexpr std::string_view kEmnRoots[] = {"<emn"};
constexpr std::string_view kEmnStop[] = {"emn"};
constexpr WbxmlTag kEmnTags[] = {{"emn", 0x05}};
// WriteEmnAttribute tests for index 0 to recognize the timestamp, so the two entries must keep
// this order.
constexpr WbxmlAttributeName kEmnAttributes[] = {{"timestamp"}, {"mailbox"}};
// Each www form stands before the shorter prefix it contains, so a search in table order meets the
// longer match first. The tokens are attribute starts: each means the mailbox attribute together
// with the beginning of its value.
constexpr WbxmlPrefix kMailboxes[] = {
    {"http://www.", 0x0B}, {"http://", 0x0A}, {"https://www.", 0x0D}, {"https://", 0x0C},
    {"mailat:", 0x07},     {"pop://", 0x08},  {"imap://", 0x09}};

// Unlike the other attribute writers, this one does not add the index to 0x05: the timestamp has
// one fixed token, and the mailbox token depends on how the value begins. A mailbox starting with
// the pop scheme gets 0x08, and one without a listed prefix gets 0x06.
void WriteEmnAttribute(WbxmlCompilation& c, size_t index, std::string* value) {
  // A missing value is handled as an empty one, which gives both branches a string they may
  // modify.
  std::string empty;
  std::string& text = value != nullptr ? *value : empty;
  if (index == 0) {
    // Packing happens in place: the octets replace the beginning of the string, and the result is
    // how many there are.
    const int octets = PackDateTimeOctets(text.data());
    // Nothing has been written yet, so a timestamp that packs to no octets drops the whole
    // attribute. Putting 0x05 before this test would leave a start token without its value.
    if (octets == 0) return;
    c.out.Put(0x05);
    // The string keeps its old size after packing, so the length must come from octets and not
    // from text.size().
    WriteWbxmlOpaque(c, text.data(), static_cast<size_t>(octets));
    return;
  }
  // The prefix has to be taken before the text is written, because the token already stands for it
  // and only the remainder may follow.
  c.out.Put(TakeWbxmlPrefix(text, kMailboxes, 0x06));
  WriteWbxmlAttributeText(c, text);
}

constexpr WbxmlKind kEmnKind = {.realm = "OMAEMNCompile",
                                .roots = kEmnRoots,
                                .stopNames = kEmnStop,
                                .tags = kEmnTags,
                                .attributes = kEmnAttributes,
                                .writeAttribute = WriteEmnAttribute};

// --- SyncML 1.1 ------------------------------------------------------------------------------

constexpr std::string_view kSyncMlRoots[] = {"<SyncML"};
constexpr std::string_view kSyncMlStop[] = {"SyncML"};
constexpr std::string_view kSyncMlPublicId = "-//SYNCML//DTD SyncML 1.1//EN";
// Page 0 (SyncML) first, so that a name is looked up there first; page 1
// is the meta-information (MetInf) page.
constexpr WbxmlTag kSyncMlTags[] = {{"Add", 0x05, 0},        {"Alert", 0x06, 0},
                                    {"Archive", 0x07, 0},    {"Atomic", 0x08, 0},
                                    {"Chal", 0x09, 0},       {"Cmd", 0x0A, 0},
                                    {"CmdID", 0x0B, 0},      {"CmdRef", 0x0C, 0},
                                    {"Copy", 0x0D, 0},       {"Cred", 0x0E, 0},
                                    {"Data", 0x0F, 0},       {"Delete", 0x10, 0},
                                    {"Exec", 0x11, 0},       {"Final", 0x12, 0},
                                    {"Get", 0x13, 0},        {"Item", 0x14, 0},
                                    {"Lang", 0x15, 0},       {"LocName", 0x16, 0},
                                    {"LocURI", 0x17, 0},     {"Map", 0x18, 0},
                                    {"MapItem", 0x19, 0},    {"Meta", 0x1A, 0},
                                    {"MsgID", 0x1B, 0},      {"MsgRef", 0x1C, 0},
                                    {"NoResp", 0x1D, 0},     {"NoResults", 0x1E, 0},
                                    {"Put", 0x1F, 0},        {"Replace", 0x20, 0},
                                    {"RespURI", 0x21, 0},    {"Results", 0x22, 0},
                                    {"Search", 0x23, 0},     {"Sequence", 0x24, 0},
                                    {"SessionID", 0x25, 0},  {"SftDel", 0x26, 0},
                                    {"Source", 0x27, 0},     {"SourceRef", 0x28, 0},
                                    {"Status", 0x29, 0},     {"Sync", 0x2A, 0},
                                    {"SyncBody", 0x2B, 0},   {"SyncHdr", 0x2C, 0},
                                    {"SyncML", 0x2D, 0},     {"Target", 0x2E, 0},
                                    {"TargetRef", 0x2F, 0},  {"VerDTD", 0x31, 0},
                                    {"VerProto", 0x32, 0},   {"NumberOfChanges", 0x33, 0},
                                    {"MoreData", 0x34, 0},   {"Anchor", 0x05, 1},
                                    {"EMI", 0x06, 1},        {"Format", 0x07, 1},
                                    {"FreeID", 0x08, 1},     {"FreeMem", 0x09, 1},
                                    {"Last", 0x0A, 1},       {"Mark", 0x0B, 1},
                                    {"MaxMsgSize", 0x0C, 1}, {"Mem", 0x0D, 1},
                                    {"MetInf", 0x0E, 1},     {"Next", 0x0F, 1},
                                    {"NextNonce", 0x10, 1},  {"SharedMem", 0x11, 1},
                                    {"Size", 0x12, 1},       {"Type", 0x13, 1},
                                    {"Version", 0x14, 1},    {"MaxObjSize", 0x15, 1}};

// Text and CDATA go as they were collected: opaque bytes, no entities, no
// conversion.
void WriteSyncMlText(WbxmlCompilation& c, std::string& text, bool) {
  // The CDATA flag is unnamed because both kinds of text are treated alike. The length travels
  // with the octets, so markup characters and line breaks in the content need no escaping.
  WriteWbxmlOpaque(c, text.data(), text.size());
}

// The two code pages reuse the same numbers, 0x05 being Add on page 0 and Anchor on page 1, so a
// token has a meaning only together with the page in force when it is read. No attribute table or
// attribute writer is named, and those members keep their defaults.
constexpr WbxmlKind kSyncMlKind = {.realm = "SyncMLCompile",
                                   .roots = kSyncMlRoots,
                                   .stopNames = kSyncMlStop,
                                   .tags = kSyncMlTags,
                                   .writeText = WriteSyncMlText,
                                   .switchBackAfterEnd = true};

WbxmlDocumentSetup OmaSetup(unsigned char publicId) {
  WbxmlDocumentSetup setup;
  // The high four bits hold the major WBXML version less one and the low four the minor, so 0x03
  // is version 1.3.
  setup.version = 0x03;
  setup.publicId = publicId;
  return setup;
}

}  // namespace

// Everything particular to rights objects lies in the kind and the identifier 0x0E; the flags, the
// output and the result pass through unchanged.
uint32_t OMADRMCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8) {
  return CompileWbxmlDocument(kDrmKind, OmaSetup(0x0E), xml, out, inputUtf8, outputUtf8);
}

uint32_t OMAROAPCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8) {
  return CompileWbxmlDocument(kRoapKind, OmaSetup(0x13), xml, out, inputUtf8, outputUtf8);
}

uint32_t OMAEMNCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8) {
  return CompileWbxmlDocument(kEmnKind, OmaSetup(0x0D), xml, out, inputUtf8, outputUtf8);
}

uint32_t SyncMLCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8) {
  WbxmlDocumentSetup setup;
  // By the same rule as in OmaSetup this is WBXML 1.2, one minor version below the other three
  // compilers.
  setup.version = 0x02;
  // In a WBXML header a public identifier of 0 announces a string table offset in place of a
  // number, which is why the text is supplied as well.
  setup.publicId = 0;
  setup.publicIdText = kSyncMlPublicId;
  return CompileWbxmlDocument(kSyncMlKind, setup, xml, out, inputUtf8, outputUtf8);
}
