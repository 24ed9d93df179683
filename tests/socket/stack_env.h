// The stack as the socket tests, the fuzz target and the benchmark run it: once per process
// the pools, mbufs, socket-buffer limits, files and the fixture family; per user the calling
// thread as the stack-context holder and procs with their run queue.
#pragma once

#include <initializer_list>
#include <vector>

#include "sys/kern/file.h"
#include "sys/socket/socket.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"

struct intrq;

namespace socktest {

void start_stack_once();
// Makes the calling thread a tracked thread holding the stack context (wt until released).
void hold_stack_context(struct work_thread *wt);
// Run queue (in runq), sleep queues, callouts and a first block of procs.
int start_procs(std::vector<struct runq_pri> &runq, int procs);
// Runs runnable procs until none is left.
void run_procs();
// Takes every packet queued on the queues to its handler, rounds after rounds until none is
// queued any more (a handler may queue more), and leaves the queues and the work list idle.
void drain_queues(std::initializer_list<struct intrq *> queues);
// The calling proc's request context as that of a client that sent `len` bytes into `msg` (a
// buffer of `max` bytes) and has gone: every transfer to it fails. For fuzz targets that hand
// arbitrary requests to handlers.
void gone_client_request(struct lwp *l, void *msg, size_t len, size_t max);
// A socket file over so as an open would leave it: one reference, not larval.
struct file *socket_file(struct socket *so);

}  // namespace socktest
