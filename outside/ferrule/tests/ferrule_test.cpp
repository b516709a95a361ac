// The MAC against openssl's own HMAC: under text keys (a user PIN) with
// `-hmac`, and under binary keys (an IMSI in semi-octets, with and without a
// user PIN behind it) with `-mac HMAC -macopt hexkey:`.
#include "outside/ferrule/ferrule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// The hexadecimal digest openssl prints last on its line, upper-cased.
std::string OpensslMac(const std::string& dataFile, const std::string& keyOption) {
  bool ok = false;
  std::string out = RunCommand("openssl dgst -sha1 " + keyOption + " '" + dataFile + "' 2>&1", &ok);
  if (!ok) return "openssl failed: " + out;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  std::string mac = out.substr(out.find_last_of(' ') + 1);
  std::transform(mac.begin(), mac.end(), mac.begin(), ::toupper);
  return mac;
}

std::string Mac(const std::string& key, const std::string& data) {
  char mac[kFerruleMacLength + 1];
  EXPECT_EQ(GenerateHMAC(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac),
            1);
  return mac;
}

TEST(Ferrule, TheMacAgreesWithOpensslForPinAndImsiKeys) {
  REQUIRE_PEER("openssl");
  const std::string home = MakeTestHome("ferrule");
  // A provisioning document's WBXML, with NULs and high bytes in it.
  const std::string document("\x03\x0B\x6A\x00\x45\xC6\x56\x01\x87\x07\x06\x03\xFF\x00\x01\x01",
                             16);
  const std::string dataFile = home + "/document.bin";
  std::ofstream(dataFile, std::ios::binary) << document;

  struct Case {
    std::string key;
    bool binary;  // compare with a hexadecimal key
  };
  const std::vector<Case> cases = {
      {"1234", false},
      {std::string(64, 'k') + "beyond one SHA-1 block", false},
      // IMSI 262019876543210 in semi-octets: 0x9 (odd) and the first digit,
      // then the rest two by two, the earlier digit low.
      {std::string("\x29\x26\x10\x89\x67\x45\x23\x01", 8), true},
      // An even IMSI with the filler F, and a user PIN behind it.
      {std::string("\x11\x32\x54\xF6", 4) + "9876", true},
  };
  for (const Case& c : cases) {
    const std::string option =
        c.binary ? "-mac HMAC -macopt hexkey:" + Hex(c.key) : "-hmac '" + c.key + "'";
    EXPECT_EQ(Mac(c.key, document), OpensslMac(dataFile, option)) << option;
  }
  RemoveTestHome(home);
}

TEST(Ferrule, TheMacIsFortyUpperCaseDigitsAlsoForEmptyInput) {
  const std::string mac = Mac("", "");
  ASSERT_EQ(mac.size(), kFerruleMacLength);
  // RFC 2202 gives no empty case; this is HMAC-SHA-1("", "").
  EXPECT_EQ(mac, "FBDB1D1B18AA6C08324B7D64B71FB76370690E1D");
  // RFC 2202, test case 2.
  EXPECT_EQ(Mac("Jefe", "what do ya want for nothing?"),
            "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79");
}

}  // namespace
