// python3-gammu (testing/data/gammu_pdu.py) and npm's node-pdu
// (tools/peers/pdu_peer.js) as independent readers and writers of SMS
// PDUs: each prints the fields of a PDU as "key=value" lines.
// Header-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "testing/peers.h"
#include "testing/run_command.h"

inline const std::string kGammuScript = std::string(QUOR_SOURCE_DIR) + "/testing/data/gammu_pdu.py";
inline const std::string kNodePduScript = std::string(QUOR_SOURCE_DIR) + "/tools/peers/pdu_peer.js";

inline bool GammuAvailable() {
  bool ok = false;
  RunCommand("/usr/bin/python3 -c 'import gammu' >/dev/null 2>&1", &ok);
  return ok;
}

inline bool NodePduAvailable() {
  return PeerInstalled("node") &&
         std::filesystem::exists(std::string(QUOR_SOURCE_DIR) +
                                 "/tools/peers/node_modules/node-pdu/package.json");
}

// The "key=value" lines of `out`.
inline std::map<std::string, std::string> PeerFields(const std::string& out) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// What gammu's DecodePDU reads in `hex` (the SMSC field first).
inline std::map<std::string, std::string> GammuDecode(const std::string& hex) {
  bool ok = false;
  const std::string out = RunCommand("/usr/bin/python3 '" + kGammuScript + "' decode " + hex, &ok);
  EXPECT_TRUE(ok) << out;
  return PeerFields(out);
}

// The hex PDU gammu's EncodePDU builds for the message `json` describes.
inline std::string GammuEncode(const std::string& layout, const std::string& json) {
  bool ok = false;
  std::string out = RunCommand(
      "/usr/bin/python3 '" + kGammuScript + "' encode " + layout + " '" + json + "'", &ok);
  EXPECT_TRUE(ok) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// node-pdu run with `args` ("decode <hex>", "deliver ...").
inline std::string NodePdu(const std::string& args) {
  bool ok = false;
  const std::string out = RunCommand("node '" + kNodePduScript + "' " + args, &ok);
  EXPECT_TRUE(ok) << out;
  return out;
}
