// The internal account's shared password (see accounts.h).
#include "core/accounts/accounts.h"
#include "core/base/settings_keys.h"

// Asks for LocalSystemPassword first and turns to InternalAccountPassword only when that result is
// empty, so the first key wins when both are set.
std::string GetLocalSystemPassword() {
  constexpr unsigned kPasswordSize = 101;
  std::string password = ReadTolvaKey("LocalSystemPassword", "", kPasswordSize);
  if (password.empty()) password = ReadTolvaKey("InternalAccountPassword", "", kPasswordSize);
  return password;
}
