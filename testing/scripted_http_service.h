// testing/http_smsc.py as the web service a test talks to (the relay's
// routing and accounting services, say): every request it takes is one JSON
// line of its log, and it answers each with the body its script names,
// which the test may change between requests.  Header-only.
//
//   ScriptedHttpService service;
//   ASSERT_NO_FATAL_FAILURE(StartScriptedHttpService(home + "acct", "OK", service));
//   settings.url = service.Url() + "/acct";
//   ... service.Reply("PreAuth=Deny"); ... service.Log() ...
//   StopScriptedHttpService(service);
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/wait_for.h"

// True when python3 can serve HTTP (its http.server module is there).
inline bool HavePythonHttpServer() {
  return PythonModuleInstalled("http.server");
}

struct ScriptedHttpService {
  PythonPeer peer;
  std::string script;  // the answers, read again for every request
  std::string log;     // one JSON line per request

  // "http://127.0.0.1:<port>"
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(peer.port); }
  // Every later request is answered with `body`, which stands in the
  // script's JSON text as it is: a JSON escape in it ("\\r\\n" in a C++
  // literal) is read as one.
  void Reply(const std::string& body) const {
    std::ofstream(script) << "{\"default\": {\"body\": \"" << body << "\"}}";
  }
  // The requests so far.
  std::string Log() const { return ReadTextFile(log); }
};

// Starts the service with its script "<stem>.json" and its log
// "<stem>.log" (emptied first), answering `body`; call through
// ASSERT_NO_FATAL_FAILURE.
inline void StartScriptedHttpService(const std::string& stem, const std::string& body,
                                     ScriptedHttpService& service) {
  service.script = stem + ".json";
  service.log = stem + ".log";
  std::remove(service.log.c_str());
  service.Reply(body);
  StartPythonPeer(std::string(QUOR_SOURCE_DIR) + "/testing/http_smsc.py",
                  {"--log", service.log, "--script", service.script}, service.peer);
}

inline void StopScriptedHttpService(ScriptedHttpService& service) {
  StopPythonPeer(service.peer);
}
