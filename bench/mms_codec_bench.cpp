// How fast the MMS codec runs on one core, for a 30 KB m-retrieve-conf (a
// SMIL part, a text part and a 25 KB image), each figure beside copying the
// PDU's bytes in the same run.  Prints figures; never passes or fails on
// time.
//
//   mms_codec_bench [seconds] [--dir DIR]    (per figure, default 1; DIR
//                                            default a new one under /tmp)
//
// - decodes per second: the PDU to a header file and three part files,
//   with the gateway's and with the relay's profile (DecodeMmsToHeaderFile),
//   and the header lines alone in memory (DecodeMmsHeaderLines);
// - compiles per second: the header file and its parts to the ".MMS" on
//   disk (CompileMmsHeaderFile, Gossen's body, written whole and renamed)
//   and in memory from a header file already read (BuildMmsPdu);
// - beside them: a memcpy of the PDU's size, and one file of that size
//   written anew (what storing the PDU as it came would cost).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/file_utils.h"
#include "core/mms/mms_compile.h"
#include "core/mms/mms_header_file.h"
#include "core/mms/mms_round_trip.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile uint32_t gSink;  // keeps the optimiser from dropping the work

// Runs `round` until `seconds` passed; result rounds per second.
template <typename Round>
double Rate(double seconds, Round round) {
  uint64_t done = 0;
  const Clock::time_point start = Clock::now();
  double elapsed = 0;
  do {
    round();
    ++done;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(done) / elapsed;
}

void Print(const char* what, double figure, const char* reference, double referenceFigure) {
  std::printf("%-40s %10.0f /s   %-22s %10.0f /s   (%.3fx)\n", what, figure, reference,
              referenceFigure, referenceFigure > 0 ? figure / referenceFigure : 0.0);
}

// The message's parts: a SMIL layout, a text and an image of 25 KB (a GIF
// header before bytes that do not compress, as a photo's would not).
int WriteMessage(const std::string& directory) {
  const std::string parts = directory + "/BENCH";
  if (!CreateDirectoriesShared(parts)) return 0;
  const std::string smil =
      "<smil><head><layout><root-layout width=\"320\" height=\"240\"/>"
      "<region id=\"Image\" top=\"0\" height=\"180\"/><region id=\"Text\" top=\"180\" "
      "height=\"60\"/></layout></head><body><par dur=\"8000ms\"><img src=\"photo.gif\" "
      "region=\"Image\"/><text src=\"note.txt\" region=\"Text\"/></par></body></smil>";
  std::string note;
  while (note.size() < 4000) note += "A line of the message's text, as a handset user types it. ";
  std::string image = "GIF89a";
  uint32_t x = 2463534242u;
  while (image.size() < 25 * 1024) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image += static_cast<char>(x & 0xFF);
  }
  const std::string header =
      "X-Mms-Message-Type: m-retrieve-conf\r\n"
      "X-Mms-Transaction-Id: T0001\r\n"
      "X-Mms-MMS-Version: 1.2\r\n"
      "Message-ID: MID-0001-BENCH\r\n"
      "Date: Sun, 13 Sep 2020 12:26:40 GMT\r\n"
      "From: +447900123456/TYPE=PLMN\r\n"
      "To: +447900654321/TYPE=PLMN\r\n"
      "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=\r\n"
      "X-Quormedia-Content-Location: BENCH\\slide.smil;application/smil\r\n"
      "X-Quormedia-Content-ID: <smil>\r\n"
      "X-Quormedia-Content-Location: BENCH\\note.txt;text/plain;charset=utf-8\r\n"
      "X-Quormedia-Content-Location: BENCH\\photo.gif;image/gif\r\n";
  return WriteWholeFile(parts + "/slide.smil", smil) && WriteWholeFile(parts + "/note.txt", note) &&
         WriteWholeFile(parts + "/photo.gif", image) &&
         WriteWholeFile(directory + "/BENCH.hdr", header);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  std::string directory;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
      directory = argv[++i];
    else if (std::atof(argv[i]) > 0)
      seconds = std::atof(argv[i]);
    else {
      std::fprintf(stderr, "usage: mms_codec_bench [seconds] [--dir DIR]\n");
      return 2;
    }
  }
  bool made = false;
  if (directory.empty()) {
    char name[] = "/tmp/mms_codec_bench.XXXXXX";
    if (mkdtemp(name) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    directory = name;
    made = true;
  }
  if (!WriteMessage(directory)) {
    std::fprintf(stderr, "cannot write the message into %s\n", directory.c_str());
    return 1;
  }
  const std::string headerPath = directory + "/BENCH.hdr";
  MmsHeaderFile file;
  std::string error;
  std::vector<unsigned char> pdu;
  if (!ReadMmsHeaderFile(headerPath, 1024 * 1024, true, file, error) ||
      !BuildMmsPdu(file, directory, {}, pdu, error)) {
    std::fprintf(stderr, "cannot compile the message: %s\n", error.c_str());
    return 1;
  }
  std::printf("m-retrieve-conf of %zu bytes (SMIL, text, 25 KB image), %.1f s a figure\n",
              pdu.size(), seconds);

  // The references: the PDU's bytes copied in memory and written to a file.
  std::vector<unsigned char> copy(pdu.size());
  const double copies = Rate(seconds, [&] {
    std::memcpy(copy.data(), pdu.data(), pdu.size());
    gSink = gSink + copy[copy.size() / 2];
  });
  const std::string plainPath = directory + "/plain.bin";
  const std::string_view bytes(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  const double writes = Rate(seconds, [&] { gSink = gSink + WriteWholeFile(plainPath, bytes); });

  const std::string decodeDirectory = directory + "/decoded";
  CreateDirectoriesShared(decodeDirectory);
  const std::string decodedPath = decodeDirectory + "/BENCH.hdr";
  const double gatewayDecodes = Rate(seconds, [&] {
    gSink = gSink +
            DecodeMmsToHeaderFile(kGatewayMmsProfile, pdu.data(), pdu.size(), decodedPath, error);
  });
  const double relayDecodes = Rate(seconds, [&] {
    gSink =
        gSink + DecodeMmsToHeaderFile(kRelayMmsProfile, pdu.data(), pdu.size(), decodedPath, error);
  });
  const double lineDecodes = Rate(seconds, [&] {
    std::string lines;
    gSink =
        gSink +
        static_cast<uint32_t>(
            DecodeMmsHeaderLines(kGatewayMmsProfile, {}, pdu.data(), pdu.size(), lines).bodyOffset);
  });
  const double fileCompiles =
      Rate(seconds, [&] { gSink = gSink + CompileMmsHeaderFile(headerPath, {}, error); });
  const double memoryCompiles = Rate(seconds, [&] {
    std::vector<unsigned char> out;
    gSink = gSink + BuildMmsPdu(file, directory, {}, out, error);
  });

  Print("decode to files, gateway profile", gatewayDecodes, "file write", writes);
  Print("decode to files, relay profile", relayDecodes, "file write", writes);
  Print("decode header lines in memory", lineDecodes, "memcpy", copies);
  Print("compile to .MMS on disk (Gossen's body)", fileCompiles, "file write", writes);
  Print("compile in memory (BuildMmsPdu)", memoryCompiles, "memcpy", copies);
  if (made) DeleteDirectoryTree(directory);
  return 0;
}
