// npm's gsm7 package (tools/peers/node_modules) as the tests' independent
// reader of SMS user data: a segment's packed septets decoded as a handset
// decodes them, and UCS-2 data by node's own UTF-16 decoder, so that a
// wrong packing, fill-bit offset or byte order in our encoders is caught.
// Header-only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/peers.h"
#include "testing/run_command.h"

// True when node and the gsm7 package are there.
inline bool Gsm7PeerAvailable() {
  return PeerInstalled("node") &&
         std::filesystem::exists(std::string(QUOR_SOURCE_DIR) +
                                 "/tools/peers/node_modules/gsm7/index.js");
}

// One argument per segment: "g<octets>:<hex>" for GSM 7-bit septets packed
// after a user data header of that many octets (the header itself is left
// out of <hex>; its fill bits are honoured and the septets it covers
// dropped), "u:<hex>" for UCS-2.  Result one UTF-8 text a segment, and
// `*ok` false when node failed.  `workDir` holds the decoder script.
inline std::vector<std::string> Gsm7PeerDecode(const std::string& workDir,
                                               const std::vector<std::string>& segments, bool* ok) {
  const std::string module = std::string(QUOR_SOURCE_DIR) + "/tools/peers/node_modules/gsm7";
  const std::string script = workDir + "/gsm7_decode.js";
  std::ofstream(script) << "const g = require(process.argv[2]);\n"
                           "for (const a of process.argv.slice(3)) {\n"
                           "  const [kind, hex] = a.split(':');\n"
                           "  let t;\n"
                           "  if (kind === 'u') t = Buffer.from(hex, 'hex').swap16()"
                           ".toString('utf16le');\n"
                           "  else {\n"
                           "    const octets = Number(kind.slice(1));\n"
                           "    t = g.decode(Buffer.from('00'.repeat(octets) + hex, 'hex'));\n"
                           "    t = t.slice(Math.floor((8 * octets + 6) / 7));\n"
                           "  }\n"
                           "  process.stdout.write(Buffer.from(t, 'utf8').toString('hex') + "
                           "'\\n');\n"
                           "}\n";
  std::string command = "node '" + script + "' '" + module + "'";
  for (const std::string& a : segments) command += " '" + a + "'";
  const std::string out = RunCommand(command, ok);
  std::vector<std::string> texts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::string text;
    for (size_t i = 0; i + 1 < line.size(); i += 2)
      text += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    texts.push_back(text);
  }
  return texts;
}
