// Identifies the stack in logs and tools.
extern "C" const char korvan_version[] = "korvan-v6-hc 0.1";
