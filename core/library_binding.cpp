// Binding of the outside libraries.  No SQL library is bound yet: the binding
// by name comes with the outside-library step, and until then there are no
// message-id stores to close.
#include "core/library_binding.h"

void CloseSQLMessageIds() {}
