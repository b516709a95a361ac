// Retrievals per second of a stored 100 KB MMS from `mirel`'s web port:
// handsets known by their User-Agent (the operator's UAMAP.INI), one whose
// profile takes the message as it is and one whose small screen makes the
// relay resize its image (ImageMagick) on every fetch, and one without a
// profile (nothing looked at); beside them, in the
// same run, the relay's bare answer rate (a small file of the store).  C
// client threads, each on one kept-alive connection.
//
//   retrieval_bench [--fetches N] [--resizes N] [--clients C] [--keep]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/relay_process.h"
#include "core/mms/mms_compile.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"

namespace {

namespace fs = std::filesystem;

// The path below the store without extension: StoreMessage makes the .hdr, .INI and .MMS names
// from it, and main the request target. Its last part, 0BE0C0DE, is spelled out again in the
// Content-Location lines, so the two must change together.
constexpr char kName[] = "20261218/05/0BE0C0DE";
constexpr char kRecipient[] = "+447700900123";

// `screen` is width x height, as "160x120". Both profiles accept the same content types, so the
// screen size is the only thing in which the two handsets differ.
std::string Profile(const char* screen) {
  return std::string("<?xml version=\"1.0\"?>\n<rdf:RDF>\n<prf:ScreenSize>") + screen +
         "</prf:ScreenSize>\n<mms:MmsCcppAccept><rdf:Bag>\n<rdf:li>image/jpeg</rdf:li>"
         "<rdf:li>text/plain</rdf:li><rdf:li>application/smil</rdf:li>\n"
         "</rdf:Bag></mms:MmsCcppAccept>\n</rdf:RDF>\n";
}

// The stored m-retrieve-conf: a JPEG of about 90 KB and a text part padding
// the message to 100 KB.  Result its size, 0 on failure.
size_t StoreMessage(const std::string& home) {
  // `home` must end in a slash, since the paths are made by plain concatenation.
  const std::string store = home + "MIRELDATA/";
  const std::string dir = store + kName;
  fs::create_directories(dir);
  const std::string jpeg = dir + "/photo.jpg";
  // Tries falling qualities and keeps the first file of at most 97280 bytes; if even quality 60 is
  // larger, that last file is used.
  for (int quality : {92, 85, 75, 60}) {
    const std::string command = "convert -size 900x700 plasma:fractal -seed 7 -quality " +
                                std::to_string(quality) + " " + jpeg + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return 0;
    if (fs::file_size(jpeg) <= 95 * 1024) break;
  }
  const size_t image = fs::file_size(jpeg);
  // The text fills up to 101800 bytes, leaving 600 of the 100 KB for the headers: an image of
  // 90000 bytes gets 11800 bytes of text. The comparison comes first because the sizes are
  // unsigned and the subtraction would wrap for a larger image, which gets 10 bytes instead.
  const size_t pad = image < 100 * 1024 - 600 ? 100 * 1024 - 600 - image : 10;
  WriteWholeFile(dir + "/note.txt", std::string(pad, 't'));
  WriteWholeFile(dir + ".hdr",
                 std::string("Message-type: m-retrieve-conf\r\nMMS-version: 1.2\r\n"
                             "Message-ID: ") +
                     kName + "@mms.bench\r\nFrom: +447700900001/TYPE=PLMN\r\nTo: " + kRecipient +
                     "/TYPE=PLMN\r\nSubject: Bench\r\n"
                     "X-Quormedia-Content-Location: 0BE0C0DE\\photo.jpg;image/jpeg\r\n"
                     "X-Quormedia-Content-Location: 0BE0C0DE\\note.txt;text/plain\r\n");
  std::string error;
  if (CompileMmsHeaderFile(dir + ".hdr", {}, error) != 1) {
    std::fprintf(stderr, "compile: %s\n", error.c_str());
    return 0;
  }
  // The parts and the header file are only input to the compile; the .MMS beside them is what gets
  // served and measured.
  fs::remove_all(dir);
  fs::remove(dir + ".hdr");
  // The recipient entered here is the same number that the request carries as id=.
  IniFileWriteProfileString((store + kName + ".INI").c_str(), "Message", "Sender", "+447700900001");
  IniFileWriteProfileString((store + kName + ".INI").c_str(), "Recipient Status", kRecipient,
                            "Pending");
  WriteWholeFile(store + "bench.txt", "0123456789");
  return fs::file_size(store + kName + ".MMS");
}

}  // namespace

int main(int argc, char** argv) {
  int fetches = 2000;
  int resizes = 100;
  int clients = 4;
  bool keep = false;
  // --keep has no value, so it is looked for on its own; the loop below reads name and value in
  // pairs from the first argument, which is why --keep goes last.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--fetches") == 0) fetches = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--resizes") == 0) resizes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
  }
  // The process id keeps runs at the same time apart.
  const std::string home =
      (fs::temp_directory_path() / ("retrieval_bench_" + std::to_string(getpid()))).string() + "/";
  // This creates the home as well, so it precedes the writing of the settings.
  fs::create_directories(home + "UAPROF");
  BenchRelay relay = WriteRelaySettings(home, "HostName=mms.bench\r\nConvertImages=Yes\r\n");
  const uint16_t port = relay.port;
  // Applies to this process, where StoreMessage compiles the message, and therefore comes before
  // it.
  MirelIniSetFilename((home + "MIREL.INI").c_str());
  WriteWholeFile(home + "UAPROF/big.xml", Profile("1600x1200"));
  WriteWholeFile(home + "UAPROF/small.xml", Profile("160x120"));
  // The keys are the User-Agent values sent below; "Bench" and "PlainBrowser" have no entry on
  // purpose.
  WriteWholeFile(home + "UAPROF/UAMAP.INI",
                 "[UAMap]\r\nBigPhone=big.xml\r\nSmallPhone=small.xml\r\n");
  const size_t size = StoreMessage(home);
  if (size == 0) {
    std::fprintf(stderr, "the message could not be made (ImageMagick, gossen?)\n");
    return 1;
  }

  if (!StartBenchRelay(relay)) {
    std::fprintf(stderr, "mirel did not start\n");
    return 1;
  }

  // Without a Connection header, HTTP/1.1 keeps the connection open.
  auto get = [](const std::string& target, const char* agent) {
    return "GET " + target + " HTTP/1.1\r\nHost: mms.bench\r\nUser-Agent: " + agent + "\r\n\r\n";
  };
  const std::string message = std::string("/") + kName + ".MMS?id=" + kRecipient;
  std::printf("retrievals of a %zu-byte MMS (JPEG 900x700 and text), %d clients kept alive\n", size,
              clients);
  std::printf("%-52s %10s %8s\n", "", "per second", "served");
  int good = 0;
  const double bare = DriveHttpLoad(
      port, [&](int) { return get("/bench.txt", "Bench"); }, fetches * 2, clients,
      [](const HttpAnswer& a) { return a.status == 200; }, &good);
  std::printf("%-52s %10.0f %8d\n", "mirel, bare answers (10-byte file of the store)", bare, good);
  int bare200 = 0;
  const double unknown = DriveHttpLoad(
      port, [&](int) { return get(message, "PlainBrowser"); }, fetches, clients,
      [](const HttpAnswer& a) { return a.status == 200; }, &bare200);
  std::printf("%-52s %10.0f %8d\n", "mirel, retrievals by a handset without a profile", unknown,
              bare200);
  int same = 0;
  const double plain = DriveHttpLoad(
      port, [&](int) { return get(message, "BigPhone"); }, fetches, clients,
      [](const HttpAnswer& a) { return a.status == 200; }, &same);
  std::printf("%-52s %10.0f %8d\n", "mirel, retrievals needing no adaptation", plain, same);
  int resized = 0;
  // Has its own, smaller count because each fetch pays for an image conversion.
  const double small = DriveHttpLoad(
      port, [&](int) { return get(message, "SmallPhone"); }, resizes, clients,
      [](const HttpAnswer& a) { return a.status == 200; }, &resized);
  std::printf("%-52s %10.0f %8d\n", "mirel, retrievals with the image resized to 160x120", small,
              resized);
  // The relay works in the home, so it is stopped before the directory goes.
  StopBenchRelay(relay);
  if (keep) {
    std::printf("home kept: %s\n", home.c_str());
  } else {
    fs::remove_all(home);
  }
  // Success means that every request got status 200, by default 4000, 2000, 2000 and 100 of them;
  // the rates are not judged, nor is the size of the returned image.
  return good == fetches * 2 && bare200 == fetches && same == fetches && resized == resizes ? 0 : 1;
}
