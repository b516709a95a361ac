// Stand-ins until the link engine is built.
#include "gateway/links/route_tables.h"

// Waiting for their real forms (route tables): every table is empty, which
// means every client address is allowed and no link has preferred routes.
void BuildIPRestrictionLists() {}
void BuildRouteTable() {}
void BuildPreferredSenderTable() {}
void FreeRouteTables() {}
