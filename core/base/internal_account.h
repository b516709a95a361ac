// The internal account: the name under which the relay and the gateway call
// each other over the loopback address.  Both services check it, and the
// logs, quotas and credits of both exempt it; the name compares ignoring
// case everywhere.
#pragma once

inline constexpr const char* kLocalSystemAccount = "localsystem";
// The relay's own submitters ("localsystem-resend", "localsystem-mirel",
// the two-way replies' "localsystem-2way") begin with this.
inline constexpr const char* kLocalSystemPrefix = "localsystem-";
// The gateway's posts to the relay spell the name so on the wire.
inline constexpr const char* kLocalSystemPostName = "localSystem";
