// The gateway's start-up steps for the protocol libraries it loads by name
// (Kerrin for SMPP, Emberly for UCP, Fenwick for CIMD): bind each, then
// give it the gateway's protocol-trace switch and, for Kerrin, the SMPP
// server's callbacks.  The binding itself is core/base/library_binding.h,
// which other programs use without these steps.
#pragma once

#include "core/base/library_binding.h"

// 1 when the libraries trace their traffic into their own debug logs: the
// gateway's debug log is on (`Debug`) and protocol tracing is not switched
// off (`NoDebugProtocol`).
int ProtocolDebugSwitch();

// Main thread, at start-up, before any thread that uses the library.  Each
// result is that of the binding (1 bound); the steps after it run once, on
// the first call that finds the library bound.
//
// Kerrin: SMPPSetDebugMode with the switch, the server receive callback, and
// the activity callback when Kerrin exports its setter.  The callbacks
// belong to the inbound subsystem, which passes them in.
int BindKerrinForGateway(SmppServerReceiveCallback serverReceive, SmppActivityCallback activity);
// Emberly and Fenwick: UCPSetDebugMode / CIMDSetDebugMode with the switch.
int BindEmberlyForGateway();
int BindFenwickForGateway();
