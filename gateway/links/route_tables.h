// The link engine's routing tables: client address restrictions, the route
// table and the preferred-sender table, built at start from TOLVA.INI.
#pragma once

void BuildIPRestrictionLists();
void BuildRouteTable();
void BuildPreferredSenderTable();
// Frees the allowed and blocked address lists, the route table and the
// preferred-sender table.
void FreeRouteTables();
