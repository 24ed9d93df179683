// The key engine's tests: a stack with the `ipsec` option in a child process (stack_child.h),
// PF_KEY clients in it through the client library (pfkey_client.h), the engine's state read in
// the stack context, and a stepped clock for lifetimes.
#pragma once

#include <cstdint>
#include <functional>

#include "pfkey_client.h"

namespace key_test {

// PF_KEY numbers, from RFC 2367 and the engine's extension table.
enum : uint8_t {
    GETSPI = 1, UPDATE, ADD, DELETE, GET, ACQUIRE, REGISTER, EXPIRE, FLUSH, DUMP, PROMISC, PCHANGE,
    SPDUPDATE, SPDADD, SPDDELETE, SPDGET, SPDACQUIRE, SPDDUMP, SPDFLUSH, SPDSETIDX, SPDEXPIRE, SPDDELETE2,
    NAT_MAP
};
enum : uint16_t {
    X_SA = 1, X_CURRENT, X_HARD, X_SOFT, X_SRC, X_DST, X_PROXY, X_AUTH, X_ENC, X_IDSRC, X_IDDST, X_SENS,
    X_PROP, X_SUPAUTH, X_SUPENC, X_SPIRANGE, X_KMPRIVATE, X_POLICY, X_SA2, X_NATTYPE, X_NATSPORT, X_NATDPORT,
    X_OAI, X_OAR, X_FRAG
};
enum : uint8_t { AH = 2, ESP = 3, IPCOMP = 9 };
enum : uint8_t { A_MD5 = 2, A_SHA1 = 3, A_SHA256 = 5, A_NULL = 251 };
enum : uint8_t { E_3DES = 3, E_NULL = 11, E_AES = 12 };

// Runs the scenario in a stack that serves PF_KEY; the test fails when the child does.
void with_engine(const std::function<void()> &scenario);

// Stops the stack's clock where it stands; advance() then moves it on by whole seconds of the
// coarse clock, running every timer that falls due on the way.
void freeze_clock();
void advance(int seconds);

// 16 and 20 key bytes, and the usual pair of addresses.
pfk::Bytes key16(uint8_t seed = 1);
pfk::Bytes key20(uint8_t seed = 2);
extern const pfk::Bytes kA, kB;   // 192.0.2.1, 192.0.2.2

// An ESP SA (AES-128, HMAC-SHA1) from kA to kB; `more` adds extensions before the keys.
pfk::Message esp_add(uint32_t spi, uint32_t seq = 1, const pfk::Bytes &src = kA, const pfk::Bytes &dst = kB);

// The dump of the SADB (or SPD) as the sender sees it: every record up to sequence 0.
std::vector<pfk::Reply> dump(pfk::Socket &s, uint8_t type = DUMP, uint8_t satype = 0);

}  // namespace key_test
