// What the channels ask of the interrupt sources that wait in their sets (plat_irq_wait_with).
#pragma once

#include <cstdint>

namespace plat {

// The pump of a channel found a source ready: the handler runs on the pump's thread as it would
// on the interrupt thread (the tag is the source's in the channel's set).
void irq_channel_report(uint64_t tag);
// The channel is ending: its sources go back to the interrupt thread's set, armed as they were.
void irq_channel_ending(int chid);

}  // namespace plat
