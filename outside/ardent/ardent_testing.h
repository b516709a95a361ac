// Test switches of Ardent, apart from the product header so that only tests,
// benches and fuzz targets reach them.  Defined in relay_service.cpp.
#pragma once

#include <cstdint>
#include <functional>

#include "outside/ardent/ardent.h"

class ServiceManager;

// The directory looked in instead of the program directory
// (null: the program directory again).
void SetMirelProgramDirectoryForTests(const char* directory);
// The manager the relay's service calls use (null: the system's again).
void SetMirelServiceManagerForTests(ServiceManager* manager);
// Their waits (null: real sleeps).
void SetMirelSleepForTests(std::function<void(uint32_t milliseconds)> sleep);
