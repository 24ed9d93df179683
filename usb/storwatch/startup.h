// storwatch's start-up after it became a daemon: options, configuration, threads, the USB
// connection and the control device.
#ifndef STORWATCH_STARTUP_H
#define STORWATCH_STARTUP_H

namespace storwatch {

// 0 when running, else the exit status the daemon ends with.
int storwatch_init(int argc, char **argv);
// Waits for SIGTERM (every signal blocked), shuts down and returns the exit status.
int storwatch_wait_for_term();

}  // namespace storwatch

#endif
