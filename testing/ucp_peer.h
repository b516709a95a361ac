// The scripted UCP SMSC testing/ucp_smsc.py as a test's peer: started with
// its options, a record file and a cue file in the test's directory; the
// frames it received and sent are read back from the record, and deliveries,
// notifications and raw bytes are cued by appending JSON lines to the cue
// file.  Header-only.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/python_peer.h"
#include "testing/wait_for.h"

class UcpSmscPeer {
 public:
  UcpSmscPeer() = default;
  UcpSmscPeer(const UcpSmscPeer&) = delete;
  UcpSmscPeer& operator=(const UcpSmscPeer&) = delete;
  ~UcpSmscPeer() { Stop(); }

  // Starts the SMSC; `directory` holds its record and cue files.  Call
  // through ASSERT_NO_FATAL_FAILURE.
  void Start(const std::string& directory, const std::vector<std::string>& options = {}) {
    record_ = directory + "/ucp_smsc.record";
    cue_ = directory + "/ucp_smsc.cue";
    std::ofstream(cue_, std::ios::trunc).flush();
    std::vector<std::string> args = {"--record", record_, "--cue", cue_};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_NO_FATAL_FAILURE(
        StartPythonPeer(std::string(QUOR_SOURCE_DIR) + "/testing/ucp_smsc.py", args, peer_));
  }
  void Stop() { StopPythonPeer(peer_); }
  uint16_t port() const { return peer_.port; }
  const std::string& recordPath() const { return record_; }

  // Appends one cue (a JSON object) for the SMSC to carry out.
  void Cue(const std::string& json) {
    std::ofstream out(cue_, std::ios::app);
    out << json << "\n";
  }

  // Every line of the record.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadTextFile(record_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The frames of the record whose line begins with `prefix` ("IN ",
  // "OUT ", "BAD ", "DROP "), without the prefix and channel, that contain
  // `part`.
  std::vector<std::string> Frames(const std::string& prefix, const std::string& part = "") const {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      if (line.rfind(prefix, 0) != 0 || line.find(part) == std::string::npos) continue;
      const size_t space = line.find(' ', prefix.size());
      found.push_back(space == std::string::npos ? "" : line.substr(space + 1));
    }
    return found;
  }
  // Waits until the record has at least `count` such frames.
  bool WaitForFrames(const std::string& prefix, const std::string& part, size_t count,
                     int limitMs = 10000) const {
    return WaitFor([&] { return Frames(prefix, part).size() >= count; }, limitMs);
  }

 private:
  PythonPeer peer_;
  std::string record_;
  std::string cue_;
};
