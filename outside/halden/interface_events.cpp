// Named per-interface events ("SmppSubmitAsync", "SmppReceiveAsync" of a
// link) shared by the gateway and the SMPP library in one process.  The
// event's name is the kind, ":" and the connection name.  Callers hold bare
// Event pointers, so every event made here is kept until the process ends.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "outside/halden/halden.h"
#include "outside/halden/record_file.h"
#include "platform/threads.h"

namespace {

std::mutex gEventsMutex;
std::map<std::string, std::shared_ptr<Event>> gKeptEvents;  // lower-case name

std::string EventName(const char* kind, const char* connection) {
  return std::string(kind ? kind : "") + ":" + (connection ? connection : "");
}

Event* Keep(const std::string& name, std::shared_ptr<Event> event) {
  if (!event) return nullptr;
  std::lock_guard<std::mutex> lock(gEventsMutex);
  auto& kept = gKeptEvents[LowerCase(name)];
  if (!kept) kept = std::move(event);
  return kept.get();
}

}  // namespace

void* CreateEventForInterface(const char* kind, const char* connection) {
  const std::string name = EventName(kind, connection);
  // Auto-reset: each signal wakes the one thread that waits for the link.
  return Keep(name, CreateNamedEvent(name, false));
}

void* OpenEventForInterface(const char* kind, const char* connection) {
  const std::string name = EventName(kind, connection);
  return Keep(name, OpenNamedEvent(name));
}

int SetEventForInterface(const char* kind, const char* connection) {
  std::shared_ptr<Event> event = OpenNamedEvent(EventName(kind, connection));
  if (!event) return 0;
  event->Set();
  return 1;
}
