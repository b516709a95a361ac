// The kinds of modem the link must open, each with the scripted modem's
// scenario, the link's keys and the commands of its opening in their
// order; shared by the link thread's tests and the gateway process's, with
// the readers of the scripted modem's log.
#pragma once

#include <string>
#include <vector>

// "" when the modem log holds the commands in this order (others between
// them), else the first one missing.
inline std::string InOrder(const std::string& log, const std::vector<std::string>& commands,
                           size_t from = 0) {
  for (const std::string& c : commands) {
    const size_t at = log.find("CMD " + c + "\n", from);
    if (at == std::string::npos) return c;
    from = at + 1;
  }
  return "";
}

// How often `text` occurs in `log`.
inline size_t Occurrences(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

struct ModemOpening {
  const char* name;
  const char* scenario;  // for testing/at_modem.py
  const char* keys;      // of the link's section
  std::vector<std::string> order;
  std::vector<std::string> absent;
  // `order`, then what every opening ends with.
  std::vector<std::string> Order() const {
    std::vector<std::string> all = order;
    for (const char* c : {"AT+CMEE=1", "AT+CNMI?", "AT+CNMI=?", "AT+COPS?", "AT+CSQ", "AT+CNUM"})
      all.push_back(c);
    return all;
  }
};

inline const std::vector<ModemOpening> kModemOpenings = {
    {"PDU mode, no reception",
     "{}",
     "",
     {"AT+CFUN?", "ATE0V1", "ATE0V1", "ATI0", "AT+CFUN?", "AT+CSMS=0", "AT+CMGF=0", "ATE0V1",
      "AT+CREG?", "AT+CPMS=?", "AT+CPMS?", "AT+CFUN?"},
     {"AT+CSMS=1", "AT+CMGF=1", "AT+CNMI=2,0", "AT+CPIN?"}},
    {"phase 2+, direct reception, indication fallbacks",
     R"j({"cnmi": "2,0,0,0,0", "storages": {"SM": []},
         "rules": [{"match": "AT\\+CNMI=2(,2.*)?", "reply": "\r\nERROR\r\n"}]})j",
     "AllowPhase2Plus=Yes\r\nReceiveSMS=Yes\r\nReceiveTo=Direct\r\n",
     {"AT+CSMS=1", "AT+CMGF=0", "AT+CREG?", "AT+CPMS=?", "AT+CPMS?", "AT+CFUN?", "AT+CPMS?",
      "AT+CNMI=2,2,2,1,0", "AT+CNMI=2,2", "AT+CNMI=2", "AT+CNMI?", "AT+CNMI=2,1", "AT+CNMI?",
      "AT+CNMI=2,1,0,1", "AT+CPMS=?", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CPMS?"},
     {"AT+CSMS=0"}},
    {"text mode only, service 128",
     R"j({"formats": [1], "csms": [128]})j",
     "",
     {"AT+CSMS=0", "AT+CSMS=128", "AT+CMGF=0", "AT+CMGF=1"},
     {}},
    {"radio off, SIM PIN",
     R"j({"cfun": 0, "pin": "4321"})j",
     "PIN=4321\r\n",
     {"AT+CFUN?", "AT+CFUN=1", "AT+CFUN?", "AT+COPS?", "AT+CPMS?", "AT+CPIN?", "AT+CPIN=\"4321\"",
      "AT+CPIN?", "ATE0V1", "ATE0V1"},
     {}},
    {"only ME offered keeps SM, GPRS",
     R"j({"offered": ["ME"], "storages": {"ME": []}})j",
     "ReceiveSMS=Yes\r\nReceiveTo=SM\r\nSMSAccess=GPRS\r\n",
     {"AT+CNMI=2,0", "AT+CPMS=?", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CPMS=\"SM\",\"SM\"",
      "AT+CPMS=\"SM\"", "AT+CPMS?", "AT+CGATT=1", "AT+CGSMS=2"},
     {"AT+CPMS=\"ME\",\"ME\",\"ME\""}},
};
