/* The spanning-tree wire header is plain C: modules written in C include it. */
#include "sys/bridge/bpdu_wire.h"
#include "sys/bridge/bridge_ioctl.h"

int bpdu_wire_c_classify(const uint8_t *p, size_t len) { return bpdu_classify(p, len); }
