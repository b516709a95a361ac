// The shared object's load and unload: the library's attach and detach run
// when the loader maps and unmaps libkerrin.so.
#include "smpp/kerrin_frame.h"

namespace {

__attribute__((constructor)) void KerrinLoaded() {
  DllEntryPoint(nullptr, 1, nullptr);
}
__attribute__((destructor)) void KerrinUnloaded() {
  DllEntryPoint(nullptr, 0, nullptr);
}

}  // namespace
