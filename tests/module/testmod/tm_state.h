// What a test module records for the tests (its exported tm_state, read through dlsym).
#pragma once

struct korvan_self;

struct tm_state {
    int inits;
    int ctor_tid;                 // thread that ran the constructor (the one that loaded it)
    int init_in_stack;            // init ran in stack context
    void *handle;
    struct korvan_self *selfp;
    char options[256];
    int options_null;
    int attaches, detaches, deactivates;
    int fail_attach;              // the next attach fails with this error
    int fail_detach;              // detaches fail with this error
    int fail_activate;            // activate operations fail with this error
    int detach_in_stack;          // the last detach ran in stack context ...
    int detach_privs;             // ... in a proc with proc0's privileges
    char last_options[256];       // the options the last device was left with
    int detach_quiesce_depth;     // the last detach ran at this quiesce depth ...
    int detach_parked;            // ... with this many other threads parked
};
