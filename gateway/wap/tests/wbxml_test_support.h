// What the WBXML compiler tests share: a private QUOR_HOME with its own
// "TOLVA.INI" and debug log, byte helpers, and the independent decoders the
// compiled documents are read back with: libwbxml's wbxml2xml, and tshark's
// wbxml dissector over a pcap of exported PDUs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/debug_log_testing.h"
#include "core/gateway/gateway_settings.h"
#include "core/wsp/bounded_output.h"
#include "outside/halden/halden.h"
#include "testing/debug_log_text.h"
#include "testing/pcap_file.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"

using Bytes = std::vector<unsigned char>;

inline Bytes B(std::initializer_list<int> bytes) {
  Bytes b;
  for (int v : bytes) b.push_back(static_cast<unsigned char>(v));
  return b;
}
inline Bytes Str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline std::string Hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
    hex += ' ';
  }
  return hex;
}

// One compiler's call, its output as bytes (empty for a result of 0).
using WbxmlCompiler = uint32_t (*)(const char*, BoundedOutput&, bool, bool);
inline Bytes Compile(WbxmlCompiler compiler, const std::string& xml, bool inputUtf8 = true,
                     size_t capacity = 65536) {
  BoundedBuffer buffer(capacity);
  const uint32_t length = compiler(xml.c_str(), buffer.out(), inputUtf8, true);
  if (length == 0) return {};
  EXPECT_EQ(length, buffer.out().size());
  return buffer.Take();
}

// A test home with "TOLVA.INI" of the test's own keys and the debug log on.
class WbxmlCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("wbxml");
    ASSERT_FALSE(home_.empty());
    Settings("");
    ResetDebugLogState();
    gBaseSettings.debug = 1;
  }
  void TearDown() override {
    gBaseSettings.debug = 0;
    gSettings.omaProvisioningContentDisableLiterals = 0;
    ResetDebugLogState();
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }
  // [TOLVA] with these lines ("Key=Value\r\n" each).
  void Settings(const std::string& lines) {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n" << lines;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  }
  std::string WriteFile(const std::string& name, const Bytes& bytes) const {
    const std::string path = home_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // wbxml2xml's compact rendering of the document (`language` forces the
  // document type, "" lets the public identifier choose), without its XML
  // declaration and document type: the element tree alone.  "" when it
  // could not decode the document.
  std::string DecodeWithLibwbxml(const Bytes& document, const std::string& language = "") {
    const std::string in = WriteFile("doc.wbxml", document);
    bool ok = false;
    std::string xml =
        RunCommand("wbxml2xml -m 0 " + (language.empty() ? "" : "-l " + language + " ") + "-o - " +
                       in + " 2>/dev/null",
                   &ok);
    if (!ok) return "";
    for (const char* head : {"<?xml", "<!DOCTYPE"}) {
      if (xml.rfind(head, 0) == 0) xml.erase(0, xml.find('>') + 1);
    }
    while (!xml.empty() && (xml.back() == '\n' || xml.back() == '\r')) xml.pop_back();
    return xml;
  }

  // tshark's verbose dissection of the documents, one exported PDU each,
  // for its wbxml dissector.
  std::string DissectWithTshark(const std::vector<Bytes>& documents) {
    std::vector<std::string> records;
    for (const Bytes& d : documents)
      records.push_back(ExportedPduRecord("wbxml", std::string(d.begin(), d.end())));
    const std::string pcap = home_ + "/wbxml.pcap";
    EXPECT_TRUE(WritePcapFile(pcap, kPcapLinkTypeUpperPdu, records));
    return RunCommand("tshark -r " + pcap + " -V 2>&1");
  }

  std::string home_;
};

inline bool Wbxml2xmlAvailable() {
  return PeerInstalled("wbxml2xml");
}

#define SKIP_WITHOUT_LIBWBXML()                                                  \
  do {                                                                           \
    if (!Wbxml2xmlAvailable()) SKIP_WITHOUT_PEER("wbxml2xml (libwbxml2-utils)"); \
  } while (0)
#define SKIP_WITHOUT_TSHARK()                            \
  do {                                                   \
    if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark"); \
  } while (0)
