// Test switches of the configuration program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class ServiceManager;

namespace tolva {

// The manager the service control uses (null: the real one again).
void SetServiceManagerForTests(ServiceManager* manager);
// The program's sleeps (ProgramSleep: the service loops, the modem tests;
// null: real sleeps).
void SetSleepForTests(std::function<void(uint32_t milliseconds)> sleep);
// The base name of the gateway's status block (empty: the real one).
void SetGatewayStatusBlockBaseForTests(const std::string& base);

// How long the account editor's credit file opens wait for a holder
// (0: the real 60 s).
void SetCreditOpenMsForTests(uint32_t ms);

// The viewers' row limit (0: the real kViewerRowLimit) and the delete
// retry thread's interval and limit (0: the real 5 s and 120 s).
void SetViewerRowLimitForTests(size_t rows);
void SetRetryDeleteTimingForTests(uint32_t intervalMs, uint32_t limitMs);

}  // namespace tolva
