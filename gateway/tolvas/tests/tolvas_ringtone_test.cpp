// The gateway as a process sending ring tones that curl submits, with
// Harrow beside it converting them.  The smart-messaging tone reaches
// npm's smpp SMSC on port 5505 with the tone's bytes, the "//SCKL" form as
// text and the EMS form as a user-defined sound; tshark's smpp and gsm_sms
// dissectors read each submit without a malformed packet.  The MIDI form
// becomes an MMS posted to the relay, which tshark's mmse reads with an
// audio/midi part.  Refused data, fetches the fetch rule does not admit and
// tones too large for the fragments allowed get their pages and send
// nothing; a tone at a host the rule admits is fetched, unless it is
// larger than any tone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/status_block.h"
#include "core/base/text_utils.h"
#include "gateway/tolvas/tests/smsc_gateway_fixture.h"
#include "platform/shared_memory.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/run_command.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kTune = "Tone:d=4,o=5,b=120:c,e,g";
// The ringing tone of kTune: the hand vector of Harrow's tests.
constexpr const char* kToneHex = "024A3A5151BDB99404000D1CC4914154184000";

const std::string kRelayScript =
    std::string(QUOR_SOURCE_DIR) + "/gateway/inbound/tests/data/mms_peer.py";

class TolvasRingtone : public SmscGatewayTest {
 protected:
  TolvasRingtone() : SmscGatewayTest("tolvas-ringtone") {}

  // Every packet of the capture that tshark read as a submit_sm, and
  // whether any packet of it was malformed.
  std::vector<std::vector<TsharkField>> Submits(const std::string& pcap, bool& malformed) {
    std::vector<std::vector<TsharkField>> submits;
    malformed = false;
    for (std::vector<TsharkField>& packet : TsharkPdmlFields(pcap)) {
      if (!FieldsNamed(packet, "_ws.malformed").empty()) malformed = true;
      if (FieldShow(packet, "smpp.command_id") == "0x00000004") submits.push_back(packet);
    }
    return submits;
  }
};

TEST_F(TolvasRingtone, EveryShortMessageFormReachesTheSmscAndTsharkReadsIt) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  const bool tshark = TsharkAvailable();
  TsharkCapture capture;
  const std::string pcap = run_.home() + "smpp.pcap";
  if (tshark) {
    ASSERT_TRUE(capture.Start(pcap, smsc_.port()));
  }

  // Smart messaging: the port header of 5505 and the tone's bytes.
  Answer a = Send(
      {"PhoneNumber=+447700900456", std::string("RingToneDataText=") + kTune, "RingToneOut=Nokia"});
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_NE(a.text.find("MessageID="), std::string::npos) << a.text;
  SmppPeerLine s = NextSubmit();
  EXPECT_EQ(s.Get("destination_addr"), "447700900456");
  EXPECT_NE(s.Number("esm_class") & 0x40, 0) << "no UDHI";
  EXPECT_EQ(s.Number("data_coding"), 0xF5);
  EXPECT_EQ(s.Get("short_message"), std::string("06050415811581") + kToneHex);

  // The text form of the same tone, for text-only links.
  a = Send({"PhoneNumber=+447700900456", std::string("RingToneDataText=") + kTune,
            "RingToneOut=NokiaSCKL"});
  EXPECT_EQ(a.status, 200) << a.text;
  s = NextSubmit();
  EXPECT_EQ(s.Number("esm_class") & 0x40, 0);
  EXPECT_EQ(s.Number("data_coding"), 0);
  EXPECT_EQ(s.Get("short_message"), TextToHex(std::string("//SCKL1581 ") + kToneHex));

  // EMS: Harrow's iMelody as a user-defined sound, the default beat left out.
  a = Send(
      {"PhoneNumber=+447700900456", std::string("RingToneDataText=") + kTune, "RingToneOut=EMS"});
  EXPECT_EQ(a.status, 200) << a.text;
  s = NextSubmit();
  EXPECT_NE(s.Number("esm_class") & 0x40, 0) << "no UDHI";
  const std::string sound =
      "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nNAME:Tone\r\nMELODY:c2e2g2\r\n"
      "END:IMELODY\r\n";
  char head[16];
  std::snprintf(head, sizeof head, "%02X0C%02X00", static_cast<unsigned>(sound.size() + 3),
                static_cast<unsigned>(sound.size() + 1));
  EXPECT_EQ(s.Get("short_message"), head + TextToHex(sound));

  if (!tshark) SKIP_WITHOUT_PEER("tshark");
  capture.Stop();
  bool malformed = false;
  const std::vector<std::vector<TsharkField>> submits = Submits(pcap, malformed);
  EXPECT_FALSE(malformed) << RunCommand("tshark -r '" + pcap + "' -V 2>&1");
  ASSERT_EQ(submits.size(), 3u);
  EXPECT_EQ(FieldShow(submits[0], "gsm_sms.destination_port"), "5505");
  EXPECT_EQ(FieldShow(submits[0], "gsm_sms.originator_port"), "5505");
  const std::vector<TsharkField> sounds =
      FieldsNamed(submits[2], "gsm_sms.dis_iei_uds.user_defined_sound");
  ASSERT_EQ(sounds.size(), 1u) << "tshark found no user-defined sound";
  EXPECT_EQ(sounds[0].value, HexOctetsText(sound, /*lowerCase=*/true));
}

TEST_F(TolvasRingtone, RefusedTonesGetTheirPagesAndSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start("MaxRingToneFragmentCount=1\r\n"));
  struct Case {
    std::vector<std::string> items;
    const char* page;
  };
  std::string longTune = "Long:d=8,o=5,b=120:";
  for (int i = 0; i < 200; ++i) longTune += std::string(i == 0 ? "" : ",") + "cdefgab"[i % 7];
  const std::vector<Case> cases = {
      {{"RingToneDataText=just words", "RingToneOut=Nokia"}, "Invalid Ring Tone Data"},
      {{"RingToneDataText=a:b:c", "RingToneOut=EMS"}, "Invalid Ring Tone Data"},
      // A loopback address is no host the fetch rule admits by default:
      // nothing is fetched, so nothing is there to send.
      {{"RingToneDataURL=http://127.0.0.1:" + std::to_string(webPort_) + "/tone.rtl",
        "RingToneOut=Nokia"},
       "Invalid Ring Tone Data"},
      {{"RingToneDataURL=http://127.0.0.1:" + std::to_string(webPort_) + "/tone.rtl"},
       "Invalid Ring Tone Data"},
      // A file parameter names only uploads of the request itself.
      {{"RingToneDataFile=/etc/hostname", "RingToneOut=Nokia"}, "Invalid Ring Tone Data"},
      {{"RingToneDataText=Tone:d=4:q,x", "RingToneOut=Nokia"}, "Ringtone conversion failed"},
      {{"RingToneDataText=" + longTune, "RingToneOut=Nokia"},
       "Ringtone is too large for selected output format"},
      {{"RingToneDataText=" + longTune, "RingToneOut=NokiaSCKL"},
       "Ringtone is too large for selected output format"},
      {{"RingToneDataText=" + longTune, "RingToneOut=EMS"},
       "Ringtone is too large for selected output format"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> items = {"PhoneNumber=+447700900456"};
    items.insert(items.end(), c.items.begin(), c.items.end());
    const Answer a = Send(items);
    EXPECT_EQ(a.status, 400) << c.items[0] << "\n" << a.text;
    EXPECT_NE(a.text.find(c.page), std::string::npos) << c.items[0] << "\n" << a.text;
  }
  // An upload of the request itself is taken, and the SMSC saw nothing
  // before it.
  std::ofstream(run_.home() + "tone.rtl") << kTune;
  const Answer a = Curl(Url("/"), {"-F", "PhoneNumber=+447700900456", "-F", "RingToneOut=Nokia",
                                   "-F", "RingToneDataFile=@" + run_.home() + "tone.rtl"});
  EXPECT_EQ(a.status, 200) << a.text;
  const SmppPeerLine s = NextSubmit();
  EXPECT_EQ(s.Get("short_message"), std::string("06050415811581") + kToneHex);
}

TEST_F(TolvasRingtone, TheMidiFormIsAnMmsWithTheToneAsAMidiPart) {
  const std::string logs = run_.home() + "relay";
  fs::create_directories(logs);
  const std::string dummy = logs + "/message.bin";
  std::ofstream(dummy) << "x";
  PythonPeer relay;
  ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kRelayScript, {logs, dummy}, relay));
  // The relay's status block says it runs.
  SharedBlock running;
  ASSERT_EQ(CreateSharedBlock(GetStatusBlockNameFor(kRelayStatusBlockBase, run_.home()),
                              kStatusBlockBytes, running),
            1);
  ASSERT_NO_FATAL_FAILURE(Start(
      "", "[MIREL]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(relay.port) + "\r\n"));
  const Answer a = Send({"PhoneNumber=+447700900456", std::string("RingToneDataText=") + kTune});
  StopPythonPeer(relay);
  EXPECT_EQ(a.status, 200) << a.text;
  const std::string mms = ReadTextFile(logs + "/relay-1.bin");
  ASSERT_FALSE(mms.empty()) << "the relay got no MMS\n" << a.text;
  // The part is the MIDI file Harrow wrote, named after the tune.
  EXPECT_NE(mms.find("Tone.midi"), std::string::npos);
  EXPECT_NE(mms.find("MThd"), std::string::npos);

  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  // A WSP push around the MMS on the push port: tshark's wsp hands it to mmse.
  const std::string pcap = run_.home() + "mms.pcap";
  const std::vector<TsharkField> packet = TsharkMmsPdu(pcap, mms);
  ASSERT_FALSE(packet.empty()) << "no pcap written, or tshark read no single packet";
  EXPECT_TRUE(FieldsNamed(packet, "_ws.malformed").empty())
      << RunCommand("tshark -r '" + pcap + "' -V 2>&1");
  EXPECT_EQ(FieldShow(packet, "mmse.message_type"), "0x80");  // m-send-req
  EXPECT_EQ(FieldShow(packet, "mmse.subject"), "Ringtone Delivery");
  bool midi = false;
  for (const TsharkField& f : packet) {
    if (f.show.find("audio/midi") != std::string::npos) midi = true;
  }
  EXPECT_TRUE(midi) << RunCommand("tshark -r '" + pcap + "' -V 2>&1");
}

TEST_F(TolvasRingtone, AToneAtAnAdmittedHostIsFetchedWithinItsSizeCap) {
  const std::string logs = run_.home() + "web";
  fs::create_directories(logs);
  const std::string tone = logs + "/tone.rtl";
  std::ofstream(tone) << kTune;
  PythonPeer server;
  ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kRelayScript, {logs, tone}, server));
  ASSERT_NO_FATAL_FAILURE(Start("URLFetchAllowHosts=127.0.0.1\r\n"));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/tones/tone.rtl?x=1";
  Answer a = Send({"PhoneNumber=+447700900456", "RingToneDataURL=" + url, "RingToneOut=Nokia"});
  EXPECT_EQ(a.status, 200) << a.text;
  const SmppPeerLine s = NextSubmit();
  EXPECT_EQ(s.Get("short_message"), std::string("06050415811581") + kToneHex);
  // Three mebibytes more than any tone: not fetched whole, so nothing to send.
  std::ofstream(logs + "/mode") << "big";
  a = Send({"PhoneNumber=+447700900456", "RingToneDataURL=" + url, "RingToneOut=Nokia"});
  EXPECT_EQ(a.status, 400) << a.text;
  EXPECT_NE(a.text.find("Invalid Ring Tone Data"), std::string::npos) << a.text;
  StopPythonPeer(server);
  EXPECT_EQ(ReadTextFile(logs + "/requests.log"),
            "GET /tones/tone.rtl?x=1\nGET /tones/tone.rtl?x=1\n");
}

}  // namespace
