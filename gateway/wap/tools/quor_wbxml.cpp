// quor-wbxml: compiles one XML document with the gateway's WBXML compilers,
// for a developer to read back with any WBXML decoder.
//
//   quor-wbxml [--kind K] [--hex] [--utf8-input] [FILE]
//
// The document comes from FILE or standard input; the kind (si, sl, co, ota,
// syncsettings, wvsettings, poc, prov, drm, roap, emn, syncml) is the one
// whose root text occurs first in the document unless --kind names it.  The
// text of the document is UTF-8 output; --utf8-input reads non-ASCII input
// as UTF-8 whatever its declaration says.  Settings come from "TOLVA.INI" in
// QUOR_HOME, as in the gateway.  The WBXML goes to standard output, as bytes
// or (--hex) as upper-case digit pairs and a line end.
//
// Exit 0 when a document was written; 1, with one line on standard error
// and nothing on standard output, when the compiler gives nothing; 2 for
// bad usage or an input that cannot be read.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/wsp/bounded_output.h"
#include "gateway/wap/drm_emn_syncml_compilers.h"
#include "gateway/wap/oma_prov_compiler.h"
#include "gateway/wap/wbxml_compiler.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"

namespace {

constexpr char kUsage[] = "usage: quor-wbxml [--kind K] [--hex] [--utf8-input] [FILE]\n";

struct Kind {
  std::string_view name;
  uint32_t (*compile)(const char*, BoundedOutput&, bool, bool);
  std::vector<std::string_view> roots;  // as the compiler looks for them
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"si", PushSICompile, {"<si"}},
      {"sl", PushSLCompile, {"<sl"}},
      {"co", PushCOCompile, {"<co"}},
      {"ota", OTACompile, {"<CHARACTERISTIC-LIST"}},
      {"syncsettings", OTASyncMLCompile, {"<SyncSettings"}},
      {"wvsettings", OTAWVCompile, {"<WVSettings"}},
      {"poc", NokiaPoCCompile, {"<characteristic"}},
      {"prov", OTAOMACompile, {"<wap-provisioningdoc", "<wap-provisioning"}},
      {"drm", OMADRMCompile, {"<o-ex:rights"}},
      {"roap", OMAROAPCompile, {"<roap:roapTrigger"}},
      {"emn", OMAEMNCompile, {"<emn"}},
      {"syncml", SyncMLCompile, {"<SyncML"}},
  };
  return kinds;
}

// The kind whose root text occurs first; at one position the longer text
// wins ("<characteristic" inside "<characteristic-list" is not meant).
const Kind* KindOfDocument(const std::string& xml) {
  const Kind* best = nullptr;
  size_t bestAt = std::string::npos;
  size_t bestLength = 0;
  for (const Kind& kind : Kinds()) {
    for (std::string_view root : kind.roots) {
      const size_t at = xml.find(root);
      if (at == std::string::npos) continue;
      if (at < bestAt || (at == bestAt && root.size() > bestLength)) {
        best = &kind;
        bestAt = at;
        bestLength = root.size();
      }
    }
  }
  return best;
}

bool ReadInput(const char* path, std::string& text) {
  if (path == nullptr) {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return !std::cin.bad();
  }
  return ReadWholeFile(path, text) != 0;
}

void NameSettingsFile() {
  char dataDir[260] = {};
  GetProgramDataDirectory(dataDir);
  SMSIniSetFilename((std::string(dataDir) + "TOLVA.INI").c_str());
  LoadGatewaySettings();
}

}  // namespace

int main(int argc, char** argv) {
  const char* kindName = nullptr;
  const char* path = nullptr;  // null: standard input
  bool havePath = false;
  bool hex = false;
  bool utf8Input = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--kind" && i + 1 < argc) {
      kindName = argv[++i];
    } else if (arg == "--hex") {
      hex = true;
    } else if (arg == "--utf8-input") {
      utf8Input = true;
    } else if ((arg.starts_with("-") && arg != "-") || havePath) {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      havePath = true;
      if (arg != "-") path = argv[i];
    }
  }
  const Kind* kind = nullptr;
  if (kindName != nullptr) {
    for (const Kind& k : Kinds()) {
      if (k.name == kindName) kind = &k;
    }
    if (kind == nullptr) {
      std::fprintf(stderr,
                   "quor-wbxml: unknown kind %s (si, sl, co, ota, syncsettings, "
                   "wvsettings, poc, prov, drm, roap, emn, syncml)\n",
                   kindName);
      return 2;
    }
  }
  std::string xml;
  if (!ReadInput(path, xml)) {
    std::fprintf(stderr, "quor-wbxml: cannot read %s\n", path != nullptr ? path : "standard input");
    return 2;
  }
  if (const size_t nul = xml.find('\0'); nul != std::string::npos) xml.resize(nul);
  if (kind == nullptr) kind = KindOfDocument(xml);
  if (kind == nullptr) {
    std::fputs("quor-wbxml: the document has no root element of a kind the compilers know\n",
               stderr);
    return 1;
  }
  NameSettingsFile();

  // Every input byte gives at most a few output bytes; the compiler says
  // when even this is not enough.
  BoundedBuffer buffer(8 * xml.size() + 65536);
  const uint32_t length = kind->compile(xml.c_str(), buffer.out(), utf8Input, true);
  if (length == 0) {
    std::fprintf(stderr, "quor-wbxml: the %s compiler gave no document (no root, or too large)\n",
                 std::string(kind->name).c_str());
    return 1;
  }
  const std::vector<unsigned char> bytes = buffer.Take();
  if (hex) {
    const std::string text =
        HexOctetsText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::printf("%s\n", text.c_str());
  } else {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
