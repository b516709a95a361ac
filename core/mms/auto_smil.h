// The SMIL presentation both services generate for an MMS composed of parts
// without one (the web send interface, the relay's mail-to-MMS): one par
// per text or visual part, an audio part joining the open par when it has
// none, the par durations and the layout taken from the [MIREL]
// `EMailAutoSmil*` settings each service reads.
#pragma once

#include <string>
#include <vector>

struct AutoSmilSettings {
  bool oldFormat = false;  // no head and no regions
  std::string header;      // replaces the built-in head when not empty
  std::string parText = "<par dur=\"3s\">";
  std::string parImage = "<par dur=\"5s\">";
  std::string parVideo = "<par dur=\"11s\">";
};

struct AutoSmilPart {
  std::string source;  // the name the SMIL refers to the part by
  std::string type;    // its content type
};

// 1 when some part already is "application/smil" (then none is generated).
int HasSmilPart(const std::vector<AutoSmilPart>& parts);

// The SMIL text for `parts` in order, every line ended by CR LF.
std::string BuildAutoSmil(const std::vector<AutoSmilPart>& parts, const AutoSmilSettings& settings);
