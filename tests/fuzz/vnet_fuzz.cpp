// Fuzz target: the TAP driver's reading and writing of the virtio network header on frame
// bytes alone. The first byte picks the direction and how much of the frame the driver sees;
// received frames give a header and a frame (the frame's claimed length may exceed its bytes),
// frames to send give the marks output left (checksum flags, their data and a segment size)
// and the headers. Whatever the bytes, the driver answers within them: a refusal, or marks
// (received) and a header with seeded fields (to send) that stay inside the frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/ltap/ltap_vnet.h"
#include "drivers/ltap/vnet_wire.h"

namespace {

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A frame the driver received: header, then frame bytes; `have` is what it looked at.
void received(const uint8_t *data, size_t size, uint8_t sel)
{
    if (size < VNET_HDR_LEN)
        return;
    uint8_t vh[VNET_HDR_LEN];
    std::memcpy(vh, data, VNET_HDR_LEN);
    // A copy of exactly the frame's bytes, so that a read past them is seen.
    std::vector<uint8_t> frame(size - VNET_HDR_LEN);
    if (!frame.empty())
        std::memcpy(frame.data(), data + VNET_HDR_LEN, frame.size());
    size_t have = std::min<size_t>(frame.size(), (sel & 2) ? LTAP_VNET_PEEK : frame.size());
    size_t len = (sel & 4) ? frame.size() + (size_t(sel) << 6) : frame.size();
    if (have == 0)
        return;
    struct ltap_rx_marks m {};
    if (ltap_vnet_rx_marks(vh, frame.data(), have, len, &m) != 0)
        return;
    // A checksum the driver must finish lies inside the frame.
    if (m.finish_start != 0 && (m.finish_start > len || m.finish_off + 2u > len - m.finish_start))
        std::abort();
}

// A frame to send: marks, then the headers output wrote.
void to_send(const uint8_t *data, size_t size, uint8_t sel)
{
    if (size < 12)
        return;
    uint32_t flags = le32(data), csum_data = le32(data + 4), segsz = le32(data + 8) & 0xffff;
    if (size == 12)
        return;
    std::vector<uint8_t> hdr(size - 12);
    std::memcpy(hdr.data(), data + 12, hdr.size());
    size_t have = std::min<size_t>(hdr.size(), LTAP_VNET_PEEK);
    size_t len = (sel & 4) ? hdr.size() + (size_t(sel) << 8) : hdr.size();
    std::vector<uint8_t> before(hdr.size());
    std::memcpy(before.data(), hdr.data(), hdr.size());
    uint8_t vh[VNET_HDR_LEN];
    int changed = ltap_vnet_tx_header(vh, hdr.data(), have, len, flags, csum_data, segsz);
    if (changed > int(have))
        std::abort();
    // Only the leading bytes it says it changed differ.
    if (changed >= 0 && !std::equal(hdr.begin() + changed, hdr.end(), before.begin() + changed))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    if (sel & 1)
        to_send(data + 1, size - 1, sel);
    else
        received(data + 1, size - 1, sel);
    return 0;
}
