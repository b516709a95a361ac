// libfenwick.so is the whole of quor_fenwick behind the entry points of
// outside/fenwick/fenwick.h; this file only gives the shared object a
// source of its own.
#include "outside/fenwick/fenwick.h"
