// The one accounts settings record of the process; see account_settings.h.
#include "core/accounts/account_settings.h"

AccountSettings gAccountSettings;
