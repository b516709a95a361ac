// libFuzzer target for the modem answers the link and its recovery read:
// "+CMGS:", "+CSCA:", "+CNUM:", "+CNMI:", "+CPMS:", "+COPS:", "+CREG:",
// "+CFUN:", "+CSMS:" and the "ATI0" makers.  Every result keeps the limits
// its reader promises.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/links/modem_replies.h"

namespace {

bool PlusAndDigits(const std::string& number) {
  if (number.empty()) return true;
  if (number[0] != '+' || number.size() < 2) return false;
  for (size_t i = 1; i < number.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(number[i]))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* answer = text.c_str();
  const int reference = ParseCmgsReference(answer);
  if (reference < -1 || reference > 255) abort();
  const std::string smsc = ParseCscaNumber(answer);
  if (!PlusAndDigits(smsc) || (!smsc.empty() && smsc.size() < 6)) abort();
  const std::string own = ParseCnumNumber(answer);
  if (!PlusAndDigits(own) || own.size() > 50) abort();
  for (const std::string& value : ParseCnmiValues(answer))
    if (value.size() > 16) abort();
  if (ParseCnmiValues(answer).size() > 16) abort();
  const CpmsStorages storages = ParseCpmsStorages(answer);
  if (!storages.found && (storages.sm || storages.me || storages.sr || storages.mt)) abort();
  if (ParseCfunValue(answer) < -1) abort();
  CfunTakesResetParameter(answer);
  if (CopsHasOperator(answer) && !CopsAnswered(answer)) abort();
  CregNotRegistered(answer);
  CsmsPhase2Plus(answer);
  IsWavecomAnswer(answer);
  IsNokiaAnswer(answer);
  return 0;
}
