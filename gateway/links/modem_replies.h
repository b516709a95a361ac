// What the modem link and its recovery read out of a modem's answers:
// "+CMGS:" references, the "+CSCA:" service centre, "+CNUM:" own number,
// "+CNMI:" settings, "+CPMS=?" storages, "+COPS:", "+CREG:", "+CFUN:" and
// "+CSMS:" values, and the maker in an "ATI0" answer.
//
// Every parser takes a NUL-terminated answer as the modem sent it (outside
// input of any shape) and reads no further than its end; none keeps a
// pointer into it.
#pragma once

#include <string>
#include <vector>

// The reference after "+CMGS:" (case ignored, blanks skipped): 0 to 255,
// or -1 when there is none or it is larger.
int ParseCmgsReference(const char* answer);

// The service centre of a "+CSCA:" answer (case ignored): "+" and the
// digits after the opening quote, kept only when at least 6 characters
// long and followed by a quote, comma, blank or the end; "" otherwise.
std::string ParseCscaNumber(const char* answer);

// The own number of a "+CNUM:" answer: after its first comma and one
// double quote, "+" and the digits there (a "+" of the answer kept, a
// leading digit given one), at most 50 characters; "" when there is no
// digit.
std::string ParseCnumNumber(const char* answer);

// The values of a "+CNMI:" answer, as the modem wrote them (blanks
// trimmed), up to the end of its line.  Empty when the answer has none.
std::vector<std::string> ParseCnmiValues(const char* answer);

// Which storages a "+CPMS:" answer (case as written) offers: each name
// found between double quotes.  `found` false when "+CPMS:" is missing.
struct CpmsStorages {
  bool found = false;
  bool sm = false, me = false, sr = false, mt = false;
};
CpmsStorages ParseCpmsStorages(const char* answer);

// The number after "+CFUN:" (blanks skipped), or -1.
int ParseCfunValue(const char* answer);
// True when the "+CFUN:" value list of an "AT+CFUN=?" answer is a
// parenthesised list followed by a comma (the command takes a reset
// parameter).
bool CfunTakesResetParameter(const char* answer);

// True when "+COPS:" is followed by the mode number and a comma (an
// operator is selected).
bool CopsHasOperator(const char* answer);
// True when the answer holds "+COPS:".
bool CopsAnswered(const char* answer);

// True when "+CREG:" is followed by a number, a comma and the digit 0
// (not registered and not searching).
bool CregNotRegistered(const char* answer);

// True when the value after "+CSMS:" (blanks skipped) begins "1,".
bool CsmsPhase2Plus(const char* answer);

// The makers an "ATI0" answer names (case ignored).
bool IsWavecomAnswer(const char* answer);
bool IsNokiaAnswer(const char* answer);
