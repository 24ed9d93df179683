// A driver for the /dev/crypto fuzz target where libFuzzer is not linked: mutations of
// well-formed requests of every command (sessions first, so that later requests find them), then
// random bytes, and any input files named on the command line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "plat/byteorder.h"
#include "sys/cryptofw/crypto.h"
#include "sys/cryptofw/cryptodev_wire.h"

// Builds inputs in the target's own format and feeds them one at a time to its entry point, all in
// one process. Small builders put a selector header before a little-endian record and its data;
// main runs the results unchanged, then altered copies. Order matters, because the target keeps
// its open file and sessions between calls. The finish call comes last, closing that file and
// running what is still pending.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" void fuzz_cryptodev_finish(void);

namespace {

using Input = std::vector<uint8_t>;

Input input(uint8_t sel, const Input &body)
{
    // The two zero bytes are the extra length the target declares when selector bit 0x08 is set,
    // so seed 0x18 overstates nothing until a mutation changes them.
    Input v = {sel, 0, 0};
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

Input session(uint32_t cipher, uint32_t keylen, uint32_t mac, uint32_t mackeylen)
{
    Input b(CSA_LEN + keylen + mackeylen, 0x5a);
    std::memset(b.data(), 0, CSA_LEN);
    put_le32(b.data(), CSA_CIPHER, cipher);
    put_le32(b.data(), CSA_MAC, mac);
    put_le32(b.data(), CSA_KEYLEN, keylen);
    put_le32(b.data(), CSA_MACKEYLEN, mackeylen);
    return input(0, b);
}

Input crypt(uint8_t sel, uint32_t ses, uint16_t op, uint32_t len, bool iv, uint32_t maclen)
{
    // Data follows the record as IV, MAC area, payload; the first crypt seed carries 16 + 12 + 64
    // bytes.
    Input b(COP_LEN_RECORD + (iv ? 16 : 0) + maclen + len, 0x33);
    std::memset(b.data(), 0, COP_LEN_RECORD);
    put_le32(b.data(), COP_SES, ses);
    put_le16(b.data(), COP_OP, op);
    put_le32(b.data(), COP_LEN, len);
    put_le32(b.data(), COP_MAC, maclen != 0);
    put_le32(b.data(), COP_IV, iv);
    return input(static_cast<uint8_t>(sel | 2), b);
}

Input keyop(uint32_t op, uint16_t in, uint16_t out, uint32_t bits)
{
    // Each parameter is rounded up to whole bytes: 5 + 2 of 160 bits take 7 * 20 = 140.
    Input b(CKO_LEN + (in + out) * ((bits + 7) / 8), 0x11);
    std::memset(b.data(), 0, CKO_LEN);
    put_le32(b.data(), CKO_OP, op);
    put_le16(b.data(), CKO_IPARAMS, in);
    put_le16(b.data(), CKO_OPARAMS, out);
    // The second bound keeps the writes inside the record's parameter slots.
    for (int i = 0; i < in + out && i < CKO_NPARAMS; i++)
        put_le32(b.data(), CKO_PARAM + CKO_PARAM_SLOT * i + CKO_PARAM_NBITS, bits);
    return input(3, b);
}

Input query(uint32_t npairs)
{
    Input b(CEQ_PAIRS + CEQ_PAIR_LEN * npairs + CSA_LEN, 0);
    put_le32(b.data(), CEQ_DCMD, CRYPTO_DEV_NEW_SESSION);
    put_le32(b.data(), CEQ_NPAIRS, npairs);
    return input(5, b);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        for (int i = 1; i < argc; i++) {
            std::ifstream in(argv[i], std::ios::binary);
            Input v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(v.data(), v.size());
        }
        fuzz_cryptodev_finish();
        return 0;
    }
    // The last seed, selector 7, reopens the file and drops its sessions, so the mutation loop
    // starts without any.
    std::vector<Input> seeds = {
        session(CRYPTO_AES_CBC, 16, CRYPTO_SHA1_HMAC, 20),
        session(CRYPTO_3DES_CBC, 24, 0, 0),
        session(0, 0, CRYPTO_SHA2_HMAC, 32),
        crypt(0x00, 0, 1, 64, true, 12),
        crypt(0x10, 0, 2, 4096, false, 12),
        crypt(0x18, 1, 1, 256, false, 0),
        crypt(0x00, 2, 1, 100, false, 12),
        keyop(CRK_MOD_EXP, 3, 1, 512),
        keyop(CRK_DSA_SIGN, 5, 2, 160),
        query(2),
        query(5),
        input(4, {}),
        input(1, {0, 0, 0, 0}),
        input(7, {}),
    };
    // A fixed seed makes runs of equal count repeat the same inputs.
    std::mt19937 rng(431);
    for (const Input &s : seeds)
        LLVMFuzzerTestOneInput(s.data(), s.size());
    long runs = std::getenv("KORVAN_FUZZ_RUNS") ? std::atol(std::getenv("KORVAN_FUZZ_RUNS")) : 30000;
    for (long i = 0; i < runs; i++) {
        Input v = seeds[rng() % seeds.size()];
        if (rng() % 8 == 0) {
            v.resize(3 + rng() % 300);
            for (auto &b : v)
                b = static_cast<uint8_t>(rng());
        } else {
            // Overwrites one to six bytes, the selector included; no seed is empty, so the modulo
            // is never by zero.
            for (int k = rng() % 6; k >= 0; k--)
                v[rng() % v.size()] = static_cast<uint8_t>(rng());
            // Truncates, or grows by up to 63 zero bytes.
            if (rng() % 4 == 0)
                v.resize(rng() % (v.size() + 64));
        }
        if (!v.empty())
            LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    fuzz_cryptodev_finish();
    return 0;
}
