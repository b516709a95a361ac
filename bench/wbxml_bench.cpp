// How fast the WBXML compilers run: Service Indication compiles per second
// with the two settings read at every call, beside the two settings reads
// alone; OMA client provisioning compiles per second for a typical settings
// document and for one of 1,000 parameters, each beside the same document
// without the string-table pre-pass, which shows where the time goes (the
// pre-pass and the string-table searches are linear).  Never passes or fails
// on time.
//
//   wbxml_bench [seconds-per-figure]   (default 1)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/gateway/gateway_settings.h"
#include "core/wsp/bounded_output.h"
#include "gateway/wap/oma_prov_compiler.h"
#include "gateway/wap/wbxml_compiler.h"
#include "outside/halden/halden.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `work` for about `seconds`; result the calls per second.
template <typename Work>
double PerSecond(double seconds, Work work) {
  // The clock is monotonic, so a change of the system time during a run cannot bend the rate.
  const Clock::time_point start = Clock::now();
  long calls = 0;
  double elapsed = 0;
  // Work goes in batches of 16 with one clock reading after each, which spreads the cost of the
  // reading over the calls. The test comes last, so at least 16 calls run however short `seconds`
  // is, and a slow `work` can overrun it by up to a batch.
  do {
    for (int i = 0; i < 16; ++i) work();
    calls += 16;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  // Divides by the time really taken, not by `seconds`, so the overrun of the last batch does not
  // inflate the result: 48 calls in 1.2 s give 40 per second even when 1 s was asked for.
  return static_cast<double>(calls) / elapsed;
}

const char kSi[] =
    "<?xml version=\"1.0\"?><!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/si.dtd\"><si><indication href=\"http://www.example.com/news\" "
    "si-id=\"news-42\" action=\"signal-medium\" created=\"2024-05-01T10:30:00Z\">Your daily "
    "news are ready</indication></si>";

// A browser and access point settings document as operators send them.
std::string TypicalProvisioning() {
  return "<wap-provisioningdoc version=\"1.1\"><characteristic type=\"BOOTSTRAP\"><parm "
         "name=\"NAME\" value=\"Example Internet\"/></characteristic><characteristic "
         "type=\"PXLOGICAL\"><parm name=\"PROXY-ID\" value=\"10.0.0.1\"/><parm name=\"NAME\" "
         "value=\"Example WAP\"/><parm name=\"STARTPAGE\" value=\"http://wap.example.com/\"/>"
         "<characteristic type=\"PXAUTHINFO\"><parm name=\"PXAUTH-TYPE\" value=\"HTTP-BASIC\"/>"
         "<parm name=\"PXAUTH-ID\" value=\"wap\"/><parm name=\"PXAUTH-PW\" value=\"wap\"/>"
         "</characteristic><characteristic type=\"PXPHYSICAL\"><parm name=\"PHYSICAL-PROXY-ID\" "
         "value=\"proxy1\"/><parm name=\"PXADDR\" value=\"10.0.0.1\"/><parm name=\"PXADDRTYPE\" "
         "value=\"IPV4\"/><parm name=\"TO-NAPID\" value=\"NAP1\"/><characteristic type=\"PORT\">"
         "<parm name=\"PORTNBR\" value=\"9201\"/></characteristic></characteristic>"
         "</characteristic><characteristic type=\"NAPDEF\"><parm name=\"NAPID\" value=\"NAP1\"/>"
         "<parm name=\"BEARER\" value=\"GSM-GPRS\"/><parm name=\"NAME\" value=\"Example GPRS\"/>"
         "<parm name=\"NAP-ADDRESS\" value=\"internet.example.com\"/><parm name=\"NAP-ADDRTYPE\" "
         "value=\"APN\"/><characteristic type=\"NAPAUTHINFO\"><parm name=\"AUTHTYPE\" "
         "value=\"PAP\"/><parm name=\"AUTHNAME\" value=\"user\"/><parm name=\"AUTHSECRET\" "
         "value=\"secret\"/></characteristic></characteristic><characteristic "
         "type=\"APPLICATION\"><parm name=\"APPID\" value=\"w2\"/><parm name=\"TO-PROXY\" "
         "value=\"proxy1\"/><parm name=\"NAME\" value=\"Example browser\"/><characteristic "
         "type=\"RESOURCE\"><parm name=\"URI\" value=\"http://wap.example.com/\"/><parm "
         "name=\"NAME\" value=\"Home\"/><parm name=\"STARTPAGE\"/></characteristic>"
         "</characteristic></wap-provisioningdoc>";
}

// 1,000 parameters: 250 bookmarks of a name, an address and two shared
// values each, so that the pre-pass meets many values once and some often.
std::string ThousandParameters() {
  std::string xml = "<wap-provisioningdoc version=\"1.1\">";
  // 250 rounds of four parameters make the 1,000. They hold 502 different values: 250 names, 250
  // addresses and the two shared ones, which come back 250 times each.
  for (int i = 0; i < 250; ++i) {
    const std::string n = std::to_string(i);
    xml += "<characteristic type=\"RESOURCE\"><parm name=\"NAME\" value=\"Bookmark " + n +
           "\"/><parm name=\"URI\" value=\"http://www.example.com/page/" + n +
           "\"/><parm name=\"AAUTHNAME\" value=\"shared-user\"/><parm name=\"AAUTHSECRET\" "
           "value=\"shared-secret\"/></characteristic>";
  }
  return xml + "</wap-provisioningdoc>";
}

// Replaces the whole file, so keys from an earlier call are gone unless `lines` repeats them. The
// stream is a temporary that closes at the end of its statement, so the text is on file before the
// settings reader is given the path.
void WriteSettings(const std::string& path, const char* lines) {
  std::ofstream(path, std::ios::binary) << "[TOLVA]\r\n" << lines;
  SMSIniSetFilename(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // atof gives 0 for text that is not a number, so a mistyped argument ends in the usage message.
  // Six figures are timed, so the default run takes about six seconds.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds-per-figure]\n", argv[0]);
    return 2;
  }
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/quor-wbxml-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string home = std::string(pattern) + "/";
  setenv("QUOR_HOME", home.c_str(), 1);
  const std::string ini = home + "TOLVA.INI";
  WriteSettings(ini, "WAPPushWBXMLVersion=1.2\r\nWAPPushUseUTF8=Yes\r\n");

  // Allocated once and reused by all compiles, which keeps the cost of a 1 MiB allocation out of
  // the timed loops.
  std::vector<unsigned char> storage(1 << 20);
  auto compile = [&storage](uint32_t (*compiler)(const char*, BoundedOutput&, bool, bool),
                            const std::string& xml) {
    BoundedOutput out(storage.data(), storage.size());
    return compiler(xml.c_str(), out, true, true);
  };

  const std::string si = kSi;
  const double siRate = PerSecond(seconds, [&] { compile(PushSICompile, si); });
  // Reads the same two keys the SI settings above were written with. Subtract times, not rates, to
  // compare: 50,000 compiles/s is 20 µs each, and 200,000 pairs of reads/s is 5 µs of that.
  const double settingsRate = PerSecond(seconds, [] {
    ReadTolvaKey("WAPPushWBXMLVersion", "", 8192);
    ReadTolvaKey("WAPPushUseUTF8", "Yes", 8192);
  });
  // The compile among the arguments is one extra, untimed call that supplies the output size.
  std::printf("SI compiles (%zu-byte document, %u bytes out, settings read each time): %10.0f/s\n",
              si.size(), compile(PushSICompile, si), siRate);
  std::printf("  beside: the two settings reads alone:                           %10.0f/s\n",
              settingsRate);

  // Both documents are built here, ahead of the loop, so putting their text together is never
  // timed.
  const struct {
    const char* what;
    std::string xml;
  } documents[] = {{"typical settings document", TypicalProvisioning()},
                   {"1,000 parameters", ThousandParameters()}};
  for (const auto& d : documents) {
    // Must be written on each pass, since the pass before left the setting at No.
    WriteSettings(ini, "OTAUseWBXMLStringTable=Yes\r\n");
    const uint32_t length = compile(OTAOMACompile, d.xml);
    const double withTable = PerSecond(seconds, [&] { compile(OTAOMACompile, d.xml); });
    // Only this key changes between the two timings of a document, so their difference is the
    // effect of the pre-pass.
    WriteSettings(ini, "OTAUseWBXMLStringTable=No\r\n");
    const uint32_t plainLength = compile(OTAOMACompile, d.xml);
    const double withoutTable = PerSecond(seconds, [&] { compile(OTAOMACompile, d.xml); });
    std::printf("OMA provisioning compiles, %s (%zu bytes in, %u out): %10.1f/s\n", d.what,
                d.xml.size(), length, withTable);
    std::printf("  beside: without the string-table pre-pass (%u out):   %10.1f/s\n", plainLength,
                withoutTable);
  }
  // With an error code remove_all reports a failure instead of throwing, so a failed cleanup
  // leaves the exit status at 0.
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
