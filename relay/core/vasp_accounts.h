// An application (VASP) account as the relay's entry points read it from
// Ardent's account store: the web front's MM1, EAIF and MM7 submissions and
// the SMTP server's logins; and the one password rule of every relay login.
#pragma once

#include <string>

struct VaspAccount {
  bool found = false;
  std::string password;      // plain, or a stored hash
  bool inbound = false;      // may submit over MM7, EAIF, MM1
  bool smtpInbound = false;  // may submit by SMTP
  std::string addresses;     // allowed client addresses, empty: any
  bool forceSender = false;  // its sender replaces the one given
  std::string sender;
};

// The account `name` (at most 50 characters); `found` false when there is
// none.
VaspAccount FindVaspAccount(const std::string& name);

// A given password against a stored one: both non-empty, a stored hash
// verified, a plain one compared exactly and in constant time.
bool PasswordMatches(const std::string& stored, const std::string& given);
