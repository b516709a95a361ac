// Control IDs of the Service page by name (the other templates number their
// controls in place, as their procedures address them).
#pragma once

namespace tolva {

inline constexpr int kIdGatewayRunAsService = 1001;
inline constexpr int kIdGatewayStart = 1002;
inline constexpr int kIdGatewayStop = 1003;
inline constexpr int kIdRelayLabel = 1011;
inline constexpr int kIdRelayRunAsService = 1012;
inline constexpr int kIdRelayStart = 1013;
inline constexpr int kIdRelayStop = 1014;
inline constexpr int kIdEventLog = 1020;
inline constexpr int kIdManageAlerts = 1021;

}  // namespace tolva
