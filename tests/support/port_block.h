// Loopback UDP ports a test may take for its own for as long as it runs. Tests that pick ports
// from their pid collide when two running tests' pids agree modulo the range, and any port in
// Linux's ephemeral range may already be some other program's. A block comes from above the
// ephemeral range, is held by a lock file that every test on the machine honours (the lock goes
// with the process, so a killed test frees its block), and is taken only when each of its ports
// can be bound at that moment.
#pragma once

namespace korvan_test {

// The first port of `count` consecutive free ports held by this process until it ends; the
// same block on every call with the same count. -1 when no block is free.
int udp_port_block(int count);

}  // namespace korvan_test
