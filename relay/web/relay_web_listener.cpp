// The web listener threads, not yet built.
#include "relay/web/relay_web_listener.h"

#include "relay/core/stand_in.h"

void ThreadListenForConnections(void*) {
  RunStandInThread("ThreadListenForConnections");
}
void ThreadListenForSSLConnections(void*) {
  RunStandInThread("ThreadListenForSSLConnections");
}
void ThreadListenForConnectionsDynamic(void*) {
  RunStandInThread("ThreadListenForConnectionsDynamic");
}
