// quor-mmsdump: a developer's look at one binary MMS.  Writes its text form
// (the header file and the part directory beside it), compiles that back
// with Gossen (the "gossen" beside this program; its ".MMS" is left beside
// the header file) and says whether the compiled PDU decodes to the same
// text form.
//
//   quor-mmsdump [--profile gateway|relay] FILE.mms OUT.hdr
//
// Exit 0 the same, 1 it differs (the first differing line is printed) or a
// step failed, 2 usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/mms/mms_round_trip.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kUsage = "usage: quor-mmsdump [--profile gateway|relay] FILE.mms OUT.hdr\n";

}  // namespace

int main(int argc, char** argv) {
  const MmsDecodeProfile* profile = &kGatewayMmsProfile;
  int next = 1;
  if (argc > next && std::strcmp(argv[next], "--profile") == 0) {
    if (argc <= next + 1) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const std::string name = argv[next + 1];
    if (name == "gateway")
      profile = &kGatewayMmsProfile;
    else if (name == "relay")
      profile = &kRelayMmsProfile;
    else {
      std::fprintf(stderr, "quor-mmsdump: no profile \"%s\"\n%s", name.c_str(), kUsage);
      return 2;
    }
    next += 2;
  }
  if (argc - next != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string source = argv[next];
  const std::string headerPath = argv[next + 1];
  std::string pdu;
  if (!ReadWholeFile(source, pdu)) {
    std::fprintf(stderr, "quor-mmsdump: cannot read %s\n", source.c_str());
    return 1;
  }
  MmsRoundTrip trip;
  std::string error;
  const int same =
      RunMmsRoundTrip(*profile, reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size(),
                      headerPath, ProgramDirectory() + "gossen", trip, error);
  if (same < 0) {
    std::fprintf(stderr, "quor-mmsdump: %s\n", error.c_str());
    return 1;
  }
  std::fputs(trip.firstText.c_str(), stdout);
  if (same == 0) {
    std::printf("differs after gossen: %s\n", trip.difference.c_str());
    return 1;
  }
  std::printf("same after gossen (%zu bytes compiled)\n", trip.compiled.size());
  return 0;
}
