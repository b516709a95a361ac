// Application (VASP) accounts as the relay's submission paths see them:
// the fields of Ardent's account record they rely on, and the one password
// rule of every relay login.
#pragma once

#include <string>

struct VaspAccount {
  bool found = false;
  std::string password;   // plain, or a stored hash
  bool inbound = false;   // may submit (MM1, EAIF, MM7)
  std::string addresses;  // allowed client addresses; empty: every address
  bool forceSender = false;
  std::string sender;
};

// The account `name`; `found` false when Ardent does not know it (or the
// name cannot be a record's key).
VaspAccount FindVaspAccount(const std::string& name);

// A given password against a stored one: both non-empty, a stored hash
// verified, a plain one compared exactly and in constant time.
bool PasswordMatches(const std::string& stored, const std::string& given);
