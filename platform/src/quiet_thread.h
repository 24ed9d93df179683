// The layer's own threads (the service thread, the interrupt thread, the client side's event
// thread, the descriptor closer, the look for holders of orphaned transports) take no signals:
// those belong to the threads of the program the layer runs in. They run detached, under a name
// of their own.
#pragma once

#include <cstddef>

namespace plat {

// Starts fn(arg) with every signal blocked; stack 0 keeps the default size. 0 or an errno.
int start_quiet_thread(void *(*fn)(void *), void *arg, const char *name, size_t stack = 0);

}  // namespace plat
