/*
 * Stack initialisation and its staged teardown, and the loading of the modules named on the
 * command line.
 *
 * main_init runs once, in the init function of the first receive thread, which holds the stack
 * context while it runs: it parses the `tcpip` options, makes the stack channel, its self
 * connection and the dispatch handle, starts the 50 ms timer, attaches the paths behind the
 * prefix and starts every part in a fixed order. A failing step is undone by main_fini with
 * the stage of that step, which also logs the failure; main_fini with stage -1 is the orderly
 * shut-down, and leaves no path of the manager attached.
 *
 * For tests of the start-up, KORVAN_START_FAIL=<step> in the environment makes that step fail
 * with EIO, so that every teardown path can be driven through a real start. A step is named by
 * what it makes: "_SC_PAGESIZE", "runq", "cache_init", "ex_init" (the stack-context lock),
 * "ex_init pkt" (the work-list lock), "ChannelCreate", "ConnectAttach", "_dispatch_create",
 * "recv_mbuf", "recv_iov", "clock_intr_init", "path buffer", a path ("/dev/socket/2",
 * "/dev/tun1" ...), "mount", "bpf_init", "quiesce_init" or "interrupt_init".
 */
#ifndef SYS_INIT_MAIN_INIT_H
#define SYS_INIT_MAIN_INIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* In the first receive thread's init function, holding the stack context; 0 or an errno. */
int  main_init(char *proto_opts, int argc, char **argv);
/*
 * Undoes what precedes the failed step of `stage` (-1: everything, the orderly shut-down) and
 * logs the failure: "%s: init_main: %s: %s" with the name and the errno, or either alone.
 */
void main_fini(int stage, int err, const char *name);

/*
 * Loads the modules of -d and -p (on the receive thread after main_init), in their order: 0.
 * A module that cannot be loaded is a failed start: its error is on standard error, the rest
 * are not loaded, and the process shuts down and exits with status 1 (nw_host_stop); its
 * error is returned.
 */
int  load_drivers(int argc, char **argv);
/*
 * Loads one module: a name beginning with '/' as given, else prefix + name + suffix
 * ("nmod-" or "lsm-", ".so"), with its options; its failure is reported on standard error as
 * well as in the system log. 0 or the loader's errno.
 */
int  init_load(const char *prefix, const char *name, const char *suffix, const char *options, int verbose);

/* The module loader's entry: 0 or an errno (it reports failures itself). */
int  nw_dlload_module(int verbose, const char *name, const char *options);

#ifdef __cplusplus
}
#endif

#endif
