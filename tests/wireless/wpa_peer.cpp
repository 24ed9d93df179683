// wpa_peer: the WPA key handshakes as a daemon above the stack does them, for the tests. A
// client process of the manager: it configures the wireless interface with the 802.11 ioctls,
// exchanges EAPOL-Key frames through a capture descriptor bound to the interface (read with an
// EAPOL filter, written as Ethernet frames), and installs the keys it derives with the ioctls.
//
//   wpa_peer supplicant|authenticator -i IFNAME -s SSID -p PASSPHRASE [-w wpa|rsn] [-c tkip|ccmp]
//
// Pre-shared keys only (the PMK from the passphrase and SSID). RSN (WPA2) uses key descriptor
// 2 (HMAC-SHA1 MICs, AES key wrap of the key data, the group key in message 3); WPA uses
// descriptor 1 (HMAC-MD5 MICs, the group key in a group handshake, RC4-encrypted). The
// supplicant announces its element as the interface's application element, so that the
// association request carries it. Progress goes to standard output, one line per event:
// "pairwise keys installed with MAC", "group key installed", "handshake failed: why".
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "plat/byteorder.h"
#include "plat/clib.h"
#include "sys/netif/bpf_wire.h"
#include "sys/route/rtsock_wire.h"
#include "sys/wireless/ieee80211_ioctl.h"

namespace {

using Bytes = std::vector<uint8_t>;

// main fills this once from the command line and the rest of the program reads it. The flag
// authenticator picks the role, rsn picks the key descriptor, the MIC hash and the way the group
// key travels, and ccmp picks the key sizes: 16 bytes of temporal key, against 32 for TKIP. Both
// ends must be started with the same SSID, passphrase, rsn and ccmp, since these enter the keys,
// the MICs and the element that the authenticator compares.
struct config {
    bool authenticator = false;
    std::string ifname, ssid, passphrase;
    bool rsn = true;
    bool ccmp = true;
};
config cfg;
int sock = -1;            // an inet socket for the 802.11 ioctls
int bpf = -1;             // the EAPOL frames
uint32_t bpf_buflen = 0;  // reads take exactly the descriptor's buffer length
// The interface's own address, filled in by open_eapol. send_eapol, both calls of derive and the
// authenticator's group key need it, so the interface must be opened before either role starts.
uint8_t own[6];

constexpr uint16_t kEtherPae = 0x888e;
// The ioctls' cipher numbers, which differ from the 4 and 2 that own_element puts on the air.
// configure_interface also uses them as bit positions: CCMP gives the mask 1 << 3 = 8.
constexpr int kCipherTkip = 1, kCipherCcmp = 3;

// Key information bits.
constexpr uint16_t KI_VERSION = 0x0007, KI_PAIRWISE = 0x0008, KI_INDEX_SHIFT = 4, KI_INSTALL = 0x0040, KI_ACK = 0x0080,
                   KI_MIC = 0x0100, KI_SECURE = 0x0200, KI_ENCDATA = 0x1000;

// EAPOL-Key frame offsets (from the EAPOL header).
constexpr size_t K_DESC = 4, K_INFO = 5, K_KEYLEN = 7, K_REPLAY = 9, K_NONCE = 17, K_IV = 49, K_RSC = 65, K_MIC = 81,
                 K_DATALEN = 97, K_DATA = 99;

// The flush matters when standard output is a pipe: stdio would hold the lines back, and a test
// waiting for an event would not see it in time.
void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The message ends with the text of errno, so call this straight after the failing call, before
// anything else can change errno.
[[noreturn]] void die(const std::string &why)
{
    std::fprintf(stderr, "wpa_peer: %s: %s\n", why.c_str(), std::strerror(errno));
    std::exit(1);
}

std::string mac_text(const uint8_t *m)
{
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// ---- Crypto ----------------------------------------------------------------------------------

Bytes hmac(const EVP_MD *md, const Bytes &key, const Bytes &data)
{
    // The buffer starts at the largest digest OpenSSL has and is then cut to the length HMAC
    // reports: 20 bytes for SHA-1, 16 for MD5.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    out.resize(len);
    return out;
}

// The 802.11i PRF over HMAC-SHA1: bytes of HMAC(K, A || 0 || B || i) for i = 0, 1, ...
Bytes prf(const Bytes &key, const std::string &label, const Bytes &b, size_t len)
{
    Bytes out;
    // Each round adds 20 bytes until len is reached, and the surplus is cut off below. For CCMP
    // derive asks for 48 bytes, so three rounds make 60 and 12 are dropped; for TKIP it asks for
    // 64, so four rounds make 80. The counter is one byte, which limits the output to 256 rounds.
    for (uint8_t i = 0; out.size() < len; i++) {
        Bytes in(label.begin(), label.end());
        in.push_back(0);
        in.insert(in.end(), b.begin(), b.end());
        in.push_back(i);
        Bytes h = hmac(EVP_sha1(), key, in);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(len);
    return out;
}

// The passphrase is stretched with the SSID as salt over 4096 rounds, which is slow on purpose.
// Both roles therefore call this once, before their loop, and keep the result for all handshakes.
Bytes pmk()
{
    Bytes out(32);
    PKCS5_PBKDF2_HMAC_SHA1(cfg.passphrase.data(), static_cast<int>(cfg.passphrase.size()),
                           reinterpret_cast<const uint8_t *>(cfg.ssid.data()), static_cast<int>(cfg.ssid.size()), 4096,
                           32, out.data());
    return out;
}

// The three parts are cut from one PRF output: bytes 0-15 are the kck, which keys the MICs, bytes
// 16-31 the kek, which encrypts the group key, and the rest is tk, 16 bytes for CCMP or 32 for
// TKIP.
struct ptk {
    Bytes kck, kek, tk;  // tk: the temporal key, and for TKIP the authenticator's tx and rx MIC keys
};

// Both sides must arrive at the same bytes, though each knows itself under a different role. aa
// and anonce belong to the authenticator, spa and snonce to the supplicant, and the PRF input
// takes the smaller address first, then the larger, then the smaller nonce and the larger. The
// input is 6 + 6 + 32 + 32 = 76 bytes whichever side computes it.
ptk derive(const Bytes &pmk, const uint8_t *aa, const uint8_t *spa, const uint8_t *anonce, const uint8_t *snonce)
{
    Bytes b;
    bool a_first = std::memcmp(aa, spa, 6) < 0;
    b.insert(b.end(), a_first ? aa : spa, (a_first ? aa : spa) + 6);
    b.insert(b.end(), a_first ? spa : aa, (a_first ? spa : aa) + 6);
    bool an_first = std::memcmp(anonce, snonce, 32) < 0;
    b.insert(b.end(), an_first ? anonce : snonce, (an_first ? anonce : snonce) + 32);
    b.insert(b.end(), an_first ? snonce : anonce, (an_first ? snonce : anonce) + 32);
    size_t tklen = cfg.ccmp ? 16 : 32;
    Bytes p = prf(pmk, "Pairwise key expansion", b, 32 + tklen);
    return {Bytes(p.begin(), p.begin() + 16), Bytes(p.begin() + 16, p.begin() + 32), Bytes(p.begin() + 32, p.end())};
}

// RC4 in place over buf, after throwing away the first skip bytes of the key stream. XOR makes
// encryption and decryption the same call, so both roles use it alike: the key is the 16-byte IV
// followed by the 16-byte KEK, with skip 256. A different skip on one side would give a garbled
// group key with no error here, as RC4 checks nothing.
void rc4(const uint8_t *key, size_t keylen, uint8_t *buf, size_t len, size_t skip)
{
    uint8_t s[256];
    for (int i = 0; i < 256; i++)
        s[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; i++) {
        j = (j + s[i] + key[static_cast<size_t>(i) % keylen]) & 0xff;
        std::swap(s[i], s[j]);
    }
    int i = 0, j = 0;
    for (size_t n = 0; n < skip + len; n++) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        uint8_t k = s[(s[i] + s[j]) & 0xff];
        if (n >= skip)
            buf[n - skip] ^= k;
    }
}

// AES key wrap (RFC 3394) with the KEK, either way; empty on a failed unwrap.
Bytes aes_wrap(const Bytes &kek, const Bytes &in, bool wrap)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // OpenSSL refuses the key wrap ciphers through the EVP interface unless this flag is set on
    // the context before the init call.
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Wrapping adds 8 bytes and unwrapping removes 8, so 16 spare bytes are enough either way. The
    // real length is set once both calls have reported theirs.
    Bytes out(in.size() + 16);
    int len = 0, fin = 0;
    bool ok = EVP_CipherInit_ex(c, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr, wrap ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, out.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok)
        return {};
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

// The MIC covers the whole frame with its own field zeroed, which is why the frame is taken by
// value: the caller's copy keeps the MIC that was received. SHA-1 gives 20 bytes and the field
// holds 16, so the digest is cut; MD5 fits exactly. The frame must reach past the MIC field, which
// mic_ok checks first and key_frame ensures by its size.
Bytes mic_of(const Bytes &kck, Bytes frame)
{
    std::memset(frame.data() + K_MIC, 0, 16);
    Bytes h = hmac(cfg.rsn ? EVP_sha1() : EVP_md5(), kck, frame);
    h.resize(16);
    return h;
}

bool mic_ok(const Bytes &kck, const Bytes &frame)
{
    // The size test has to come first, since mic_of writes at a fixed offset. The comparison takes
    // the same time wherever the bytes differ.
    return frame.size() >= K_DATA && CRYPTO_memcmp(mic_of(kck, frame).data(), frame.data() + K_MIC, 16) == 0;
}

// ---- The element both sides announce ---------------------------------------------------------

Bytes own_element()
{
    // The same bytes serve in several places: the supplicant hands them to the interface for its
    // association request and repeats them in message 2, where the authenticator compares the two,
    // and the authenticator puts its own into message 3. The second byte counts those that follow
    // it, so it must change with the list: 20 in the 22-byte RSN form, 22 in the 24-byte WPA form.
    uint8_t c = cfg.ccmp ? 4 : 2;
    if (cfg.rsn)
        return {0x30, 20, 1, 0, 0x00, 0x0f, 0xac, c, 1, 0, 0x00, 0x0f, 0xac, c, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0};
    return {0xdd, 22, 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, c,
            1,    0,  0x00, 0x50, 0xf2, c, 1, 0, 0x00, 0x50, 0xf2, 2};
}

// ---- The interface ---------------------------------------------------------------------------

int set(int type, int val, const void *data = nullptr, size_t len = 0)
{
    struct ieee80211req req {};
    // The request starts zeroed and one byte is left out of the copy, so the name stays terminated
    // even when it is cut.
    std::strncpy(req.i_name, cfg.ifname.c_str(), sizeof req.i_name - 1);
    req.i_type = static_cast<uint16_t>(type);
    req.i_val = static_cast<int16_t>(val);
    req.i_len = static_cast<int16_t>(len);
    if (data != nullptr) {
        // i_data is a pointer inside the request, so the buffer is described separately by the
        // field's offset, its address and its length. Settings that are a plain number travel in
        // i_val and take the simpler call below.
        struct clib_embed e = {offsetof(struct ieee80211req, i_data), const_cast<void *>(data), len};
        return clib_ioctl_embedded(sock, SIOCS80211, &req, sizeof req, &e, 1);
    }
    return clib_ioctl(sock, SIOCS80211, &req);
}

void must(int rc, const char *what)
{
    if (rc < 0)
        die(what);
}

// The key must fit ik_keydata; the callers pass 16 bytes for CCMP or 32 for TKIP. rsc is the
// receive counter to start from: 0 for a fresh pairwise key, and the value from the
// authenticator's frame for a group key that may already be in use.
void install_key(uint16_t keyix, uint8_t flags, const uint8_t *mac, const Bytes &key, uint64_t rsc)
{
    struct ieee80211req_key ik {};
    ik.ik_type = static_cast<uint8_t>(cfg.ccmp ? kCipherCcmp : kCipherTkip);
    ik.ik_keyix = keyix;
    ik.ik_keylen = static_cast<uint8_t>(key.size());
    ik.ik_flags = flags;
    std::memcpy(ik.ik_macaddr, mac, 6);
    ik.ik_keyrsc = rsc;
    std::memcpy(ik.ik_keydata, key.data(), key.size());
    int rc = set(IEEE80211_IOC_WPAKEY, 0, &ik, sizeof ik);
    // The key copy is wiped before the result is looked at, because must does not return on
    // failure.
    OPENSSL_cleanse(&ik, sizeof ik);
    must(rc, "installing a key");
}

// A TKIP key as the installing side holds it: the temporal key, then its own transmit MIC key
// and its receive MIC key. The key material gives them as the authenticator's.
Bytes key_for_us(const Bytes &tk)
{
    // CCMP keys have no MIC halves, and the authenticator's order is already the order of the key
    // material, so both go through unchanged.
    if (cfg.ccmp || cfg.authenticator)
        return tk;
    // The supplicant swaps the two halves: bytes 24-31, which the authenticator receives with,
    // become the transmit MIC key, and bytes 16-23 the receive one. Group keys pass through here
    // as well, since they too are laid out from the authenticator's side. Without the swap every
    // TKIP frame would fail its MIC at the other end.
    Bytes k(tk.begin(), tk.begin() + 16);
    k.insert(k.end(), tk.begin() + 24, tk.begin() + 32);
    k.insert(k.end(), tk.begin() + 16, tk.begin() + 24);
    return k;
}

// The authenticator sets the policy that the access point announces and enforces, while the
// supplicant hands over a finished element and turns privacy on. The first setting that is refused
// ends the program.
void configure_interface()
{
    int wpa = cfg.rsn ? 2 : 1;
    int cipher = cfg.ccmp ? kCipherCcmp : kCipherTkip;
    if (cfg.authenticator) {
        must(set(IEEE80211_IOC_WPA, wpa), "WPA");
        must(set(IEEE80211_IOC_MCASTCIPHER, cipher), "group cipher");
        must(set(IEEE80211_IOC_UCASTCIPHERS, 1 << cipher), "pairwise ciphers");
        must(set(IEEE80211_IOC_UCASTCIPHER, cipher), "pairwise cipher");
        must(set(IEEE80211_IOC_KEYMGTALGS, 2), "key management");
        must(set(IEEE80211_IOC_AUTHMODE, 5), "authentication mode");
    } else {
        Bytes ie = own_element();
        must(set(IEEE80211_IOC_OPTIE, 0, ie.data(), ie.size()), "the application element");
        must(set(IEEE80211_IOC_WPA, wpa), "WPA");
        must(set(IEEE80211_IOC_PRIVACY, 1), "privacy");
    }
    // The SSID comes last in both roles, once the security settings that go with the network are
    // in place.
    must(set(IEEE80211_IOC_SSID, 0, cfg.ssid.data(), cfg.ssid.size()), "SSID");
}

void open_eapol()
{
    bpf = clib_open("/dev/bpf", PLAT_O_RDWR);
    if (bpf < 0)
        die("/dev/bpf");
    // The halfword at offset 12 of an Ethernet frame is its type. On 0x888e the jump goes 0
    // instructions ahead to the return that takes up to 0xffff bytes; on another type it skips one
    // and returns 0, which drops the frame.
    struct bpf_insn prog[] = {
        {BPF_LD | BPF_H | BPF_ABS, 0, 0, 12},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, kEtherPae},
        {BPF_RET | BPF_K, 0, 0, 0xffff},
        {BPF_RET | BPF_K, 0, 0, 0},
    };
    // The pointer to the instructions is left 0 here and supplied through the embed entry below.
    // The 4 must match the number of instructions in prog.
    struct bpf_program bp = {4, 0};
    struct clib_embed e = {offsetof(struct bpf_program, bf_insns), prog, sizeof prog};
    // The filter is set before the descriptor is bound to the interface, so that no other traffic
    // lands in the buffer in between.
    must(clib_ioctl_embedded(bpf, BIOCSETF, &bp, sizeof bp, &e, 1), "BIOCSETF");
    uint32_t zero = 0, one = 1;
    // Frames written through this descriptor are not to be read back, or each side would see its
    // own handshake messages among those of the peer.
    must(clib_ioctl(bpf, BIOCSSEESENT, &zero), "BIOCSSEESENT");
    // Immediate mode makes a read return as soon as a frame has come. Otherwise frames would wait
    // for a full buffer or a timeout, and the handshake would stall.
    must(clib_ioctl(bpf, BIOCIMMEDIATE, &one), "BIOCIMMEDIATE");
    uint8_t ifr[144] = {};
    std::strncpy(reinterpret_cast<char *>(ifr), cfg.ifname.c_str(), 15);
    must(clib_ioctl(bpf, BIOCSETIF, ifr), "BIOCSETIF");
    // The length is asked for after binding and kept, because read_eapol has to offer a buffer of
    // just this size.
    must(clib_ioctl(bpf, BIOCGBLEN, &bpf_buflen), "BIOCGBLEN");
    struct ieee80211_wireq wr {};
    wr.wi_len = 1;
    wr.wi_type = 0xfc01;  // the own address
    uint8_t ifr2[144] = {};
    std::strncpy(reinterpret_cast<char *>(ifr2), cfg.ifname.c_str(), 15);
    // The request begins with the 16-byte interface name, and the pointer to the wireless record
    // follows it at offset 16.
    struct clib_embed we = {16, &wr, sizeof wr};
    must(clib_ioctl_embedded(sock, SIOCGIFGENERIC_WI, ifr2, sizeof ifr2, &we, 1), "the own address");
    std::memcpy(own, wr.wi_val, 6);
}

// Puts the 14-byte Ethernet header in front: destination, own address, type. The EAPOL bytes must
// be final by now, with the MIC already filled in by sign where the message has one.
void send_eapol(const uint8_t *to, const Bytes &eapol)
{
    Bytes f(to, to + 6);
    f.insert(f.end(), own, own + 6);
    f.push_back(kEtherPae >> 8);
    f.push_back(kEtherPae & 0xff);
    f.insert(f.end(), eapol.begin(), eapol.end());
    if (clib_write(bpf, f.data(), f.size()) < 0)
        die("writing an EAPOL frame");
}

// The EAPOL frames read within timeout_ms: (source, EAPOL payload).
std::vector<std::pair<Bytes, Bytes>> read_eapol(int timeout_ms)
{
    std::vector<std::pair<Bytes, Bytes>> out;
    struct pollfd p = {bpf, POLLIN, 0};
    // A timeout and an interrupted poll both give an empty list, so the callers simply go round
    // their loop again.
    if (clib_poll(&p, 1, timeout_ms) != 1)
        return out;
    Bytes buf(bpf_buflen);
    ssize_t n = clib_read(bpf, buf.data(), buf.size());
    if (n < 0 && errno != EINTR && errno != EAGAIN)
        die("reading EAPOL frames");
    // One read can return several frames, each behind its own header. n is zero or negative after
    // an interrupted read, and then the loop does not start.
    for (size_t off = 0; n > 0 && off + SIZEOF_BPF_HDR <= static_cast<size_t>(n);) {
        struct bpf_hdr bh;
        std::memcpy(&bh, buf.data() + off, sizeof bh);
        // A record that claims to reach past the bytes read ends the walk, before anything of it
        // is touched.
        if (off + bh.bh_hdrlen + bh.bh_caplen > static_cast<size_t>(n))
            break;
        const uint8_t *f = buf.data() + off + bh.bh_hdrlen;
        // Frames with nothing after the 14-byte Ethernet header are left out. The source address
        // is at bytes 6-11 and the EAPOL payload starts at 14.
        if (bh.bh_caplen > 14)
            out.emplace_back(Bytes(f + 6, f + 12), Bytes(f + 14, f + bh.bh_caplen));
        // Records are padded to the word alignment of the capture format, so the next header is at
        // the rounded-up offset and not straight after the data.
        off += BPF_WORDALIGN(bh.bh_hdrlen + bh.bh_caplen);
    }
    return out;
}

// ---- EAPOL-Key frames ------------------------------------------------------------------------

Bytes key_frame(uint16_t info, uint64_t replay, const uint8_t *nonce, const Bytes &data, const uint8_t *iv = nullptr,
                uint64_t rsc = 0)
{
    // All fields start as zero, so a nonce, IV or MIC that is not supplied goes out as zeros. The
    // caller fills in the MIC afterwards with sign.
    Bytes f(K_DATA + data.size(), 0);
    f[0] = cfg.rsn ? 2 : 1;
    f[1] = 3;
    // The EAPOL length leaves out its own 4-byte header: a message without key data is 99 bytes
    // long and says 95, and message 2 with the 22-byte RSN element is 121 and says 117.
    put_be16(f.data(), 2, static_cast<uint16_t>(f.size() - 4));
    f[K_DESC] = cfg.rsn ? 2 : 254;
    put_be16(f.data(), K_INFO, static_cast<uint16_t>(info | (cfg.rsn ? 2 : 1)));
    put_be16(f.data(), K_KEYLEN,
             static_cast<uint16_t>((info & KI_PAIRWISE) ? (cfg.ccmp ? 16 : 32) : (cfg.ccmp ? 0 : 32)));
    // The replay counter goes out with its high byte first, while the receive counter further down
    // has its low byte first. replay_of and rsc_of read them back in the same two orders, so
    // change each pair together.
    for (int i = 0; i < 8; i++)
        f[K_REPLAY + static_cast<size_t>(i)] = static_cast<uint8_t>(replay >> (56 - 8 * i));
    if (nonce != nullptr)
        std::memcpy(f.data() + K_NONCE, nonce, 32);
    if (iv != nullptr)
        std::memcpy(f.data() + K_IV, iv, 16);
    for (int i = 0; i < 8; i++)
        f[K_RSC + static_cast<size_t>(i)] = static_cast<uint8_t>(rsc >> (8 * i));
    put_be16(f.data(), K_DATALEN, static_cast<uint16_t>(data.size()));
    std::memcpy(f.data() + K_DATA, data.data(), data.size());
    return f;
}

// Must be the last change to a frame before it is sent, as the MIC covers every other byte.
void sign(const Bytes &kck, Bytes *f)
{
    Bytes m = mic_of(kck, *f);
    std::memcpy(f->data() + K_MIC, m.data(), 16);
}

// The gate for the accessors below, which index at fixed offsets without checks of their own. The
// size is tested first so that the data length can be read at all, and then the key data it
// announces must lie within the frame; spare bytes after it are allowed.
bool is_key_frame(const Bytes &f)
{
    return f.size() >= K_DATA && f[1] == 3 && K_DATA + get_be16(f.data(), K_DATALEN) <= f.size();
}
uint16_t info_of(const Bytes &f)
{
    return get_be16(f.data(), K_INFO);
}
uint64_t replay_of(const Bytes &f)
{
    uint64_t r = 0;
    for (int i = 0; i < 8; i++)
        r = r << 8 | f[K_REPLAY + static_cast<size_t>(i)];
    return r;
}
// Low byte first: the bytes 02 01 followed by six zeros give 0x0102.
uint64_t rsc_of(const Bytes &f)
{
    uint64_t r = 0;
    for (int i = 7; i >= 0; i--)
        r = r << 8 | f[K_RSC + static_cast<size_t>(i)];
    return r;
}
Bytes data_of(const Bytes &f)
{
    return Bytes(f.begin() + K_DATA, f.begin() + K_DATA + get_be16(f.data(), K_DATALEN));
}

// The group key of an RSN message 3's key data (a GTK KDE), and its key id.
bool gtk_of(const Bytes &kd, Bytes *gtk, int *keyid)
{
    // Walks the elements by their id and length bytes. An element that overruns the data ends the
    // search as a failure, and so does reaching the end without a group key.
    for (size_t off = 0; off + 2 <= kd.size();) {
        uint8_t id = kd[off], len = kd[off + 1];
        if (off + 2 + len > kd.size())
            return false;
        // A length of at least 6 covers the 4-byte selector and the two bytes after it, so the
        // reads up to off + 7 stay inside the element. The authenticator's own element, which
        // comes first in message 3, does not match and is stepped over.
        if (id == 0xdd && len >= 6 && kd[off + 2] == 0x00 && kd[off + 3] == 0x0f && kd[off + 4] == 0xac &&
            kd[off + 5] == 1) {
            *keyid = kd[off + 6] & 3;
            // The key is what remains after the 8 leading bytes: with a length of 22 it runs from
            // off + 8 to off + 24, which is 16 bytes.
            gtk->assign(kd.begin() + static_cast<long>(off) + 8, kd.begin() + static_cast<long>(off) + 2 + len);
            return true;
        }
        off += 2u + len;
    }
    return false;
}

// ---- The supplicant --------------------------------------------------------------------------

int supplicant()
{
    Bytes key = pmk();
    uint8_t snonce[32];
    RAND_bytes(snonce, sizeof snonce);
    ptk keys;
    bool have_ptk = false;
    uint64_t last_replay = 0;
    bool replay_seen = false;
    // Runs until the process is killed or a call fails. Each message is told apart by its flags
    // alone: pairwise without a MIC is message 1, pairwise with a MIC is message 3, and a MIC
    // without the pairwise flag is the group message. The last two need a PTK from an earlier
    // message 1.
    for (;;) {
        for (auto &[src, f] : read_eapol(1000)) {
            if (!is_key_frame(f))
                continue;
            uint16_t info = info_of(f);
            uint64_t replay = replay_of(f);
            // Message 1 has no MIC and is exempt. It sets last_replay to its own counter, so an
            // authenticator that forgot the station when it left and counts from 1 again can still
            // be followed.
            if (replay_seen && replay <= last_replay && (info & KI_MIC))
                continue;  // a replayed message
            if ((info & KI_PAIRWISE) && (info & KI_ACK) && !(info & KI_MIC)) {
                // Message 1: derive the PTK with a fresh SNonce and answer with message 2.
                RAND_bytes(snonce, sizeof snonce);
                keys = derive(key, src.data(), own, f.data() + K_NONCE, snonce);
                have_ptk = true;
                // The answer repeats the counter of message 1, by which the authenticator matches
                // it, and carries the element that the association request held.
                Bytes m2 = key_frame(KI_PAIRWISE | KI_MIC, replay, snonce, own_element());
                sign(keys.kck, &m2);
                send_eapol(src.data(), m2);
                last_replay = replay;
                replay_seen = true;
            } else if ((info & KI_PAIRWISE) && (info & KI_ACK) && (info & KI_MIC) && have_ptk) {
                // Message 3: check it, take the group key (RSN), answer, then install.
                if (!mic_ok(keys.kck, f)) {
                    say("handshake failed: message 3 MIC");
                    continue;
                }
                last_replay = replay;
                // Stays empty for WPA, where message 3 brings no group key; the group message
                // handled further down delivers it.
                Bytes gtk;
                int keyid = 1;
                if (cfg.rsn) {
                    Bytes kd = aes_wrap(keys.kek, data_of(f), false);
                    if (kd.empty() || !gtk_of(kd, &gtk, &keyid)) {
                        say("handshake failed: message 3 key data");
                        continue;
                    }
                }
                Bytes m4 = key_frame(KI_PAIRWISE | KI_MIC | (cfg.rsn ? KI_SECURE : 0), replay, nullptr, {});
                sign(keys.kck, &m4);
                send_eapol(src.data(), m4);
                // The last message goes in clear: the keys come after it has left.
                usleep(100000);
                // The pairwise key goes in before the group key. Its receive counter starts at 0,
                // as the key has not been used yet.
                install_key(IEEE80211_KEYIX_PAIRWISE, 0x03, src.data(), key_for_us(keys.tk), 0);
                say("pairwise keys installed with " + mac_text(src.data()));
                if (!gtk.empty()) {
                    install_key(static_cast<uint16_t>(keyid), 0x02, src.data(), key_for_us(gtk), rsc_of(f));
                    say("group key installed");
                }
            } else if (!(info & KI_PAIRWISE) && (info & KI_ACK) && (info & KI_MIC) && have_ptk) {
                // WPA's group message 1: the group key RC4-encrypted under IV and KEK.
                if (!mic_ok(keys.kck, f)) {
                    say("handshake failed: group message MIC");
                    continue;
                }
                last_replay = replay;
                Bytes gtk = data_of(f);
                // Rebuilds the authenticator's RC4 key: the 16 IV bytes from this frame, then the
                // KEK.
                Bytes rc4key(f.begin() + K_IV, f.begin() + K_IV + 16);
                rc4key.insert(rc4key.end(), keys.kek.begin(), keys.kek.end());
                rc4(rc4key.data(), rc4key.size(), gtk.data(), gtk.size(), 256);
                // WPA carries the key id in the key information bits and not in the key data: id 1
                // is 0x0010. The answer repeats it.
                int keyid = (info >> KI_INDEX_SHIFT) & 3;
                Bytes g2 =
                    key_frame(KI_MIC | KI_SECURE | static_cast<uint16_t>(keyid << KI_INDEX_SHIFT), replay, nullptr, {});
                sign(keys.kck, &g2);
                send_eapol(src.data(), g2);
                // No pause is needed here, unlike after message 4: the answer travels under the
                // pairwise keys, which are already installed on both sides.
                install_key(static_cast<uint16_t>(keyid), 0x02, src.data(), key_for_us(gtk), rsc_of(f));
                say("group key installed");
            }
        }
    }
}

// ---- The authenticator -----------------------------------------------------------------------

struct peer_state {
    int stage = 0;  // 1: message 1 sent, 3: message 3 sent, 5: group message sent, 9: done
    // Counts up with each new message and stays the same when one is repeated. An answer must
    // carry the current value, so a late answer to an earlier message is ignored.
    uint64_t replay = 0;
    uint8_t anonce[32];
    ptk keys;
    Bytes last;  // the message awaiting an answer
    int tries = 0;
    long due = 0;  // when it goes (again), in ms of the monotonic clock
};

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// The message goes after `delay` ms, and again every second until answered (five times).
void queue(peer_state *p, Bytes frame, long delay)
{
    // Replaces whatever was waiting, so a peer has one outstanding message. The loop in
    // authenticator does the sending, so a delay of 0 means later in the same pass. tries counts
    // the first sending too: with no delay the message goes at about 0, 1, 2, 3 and 4 seconds, and
    // then no more.
    p->last = std::move(frame);
    p->tries = 0;
    p->due = now_ms() + delay;
}

// One group key for all stations, made and installed by authenticator before it serves any of
// them.
Bytes gtk;
int gtk_keyid = 1;

void begin(const uint8_t *sta, peer_state *p)
{
    (void)sta;
    // A station that joins again while its entry exists starts over with a new nonce, but its
    // counter goes on rising, so answers to the old handshake do not match.
    p->stage = 1;
    RAND_bytes(p->anonce, sizeof p->anonce);
    queue(p, key_frame(KI_PAIRWISE | KI_ACK, ++p->replay, p->anonce, {}), 0);
}

// The station's element from its association request, as the access point kept it.
Bytes station_element(const uint8_t *sta)
{
    struct ieee80211req_wpaie w {};
    std::memcpy(w.wpa_macaddr, sta, 6);
    struct ieee80211req req {};
    std::strncpy(req.i_name, cfg.ifname.c_str(), sizeof req.i_name - 1);
    req.i_type = IEEE80211_IOC_WPAIE;
    req.i_len = sizeof w;
    struct clib_embed e = {offsetof(struct ieee80211req, i_data), &w, sizeof w};
    // An element whose length byte is 0 counts as none. The empty result then differs from
    // whatever message 2 carries, and the handshake is refused.
    if (clib_ioctl_embedded(sock, SIOCG80211, &req, sizeof req, &e, 1) < 0 || w.wpa_ie[1] == 0)
        return {};
    return Bytes(w.wpa_ie, w.wpa_ie + 2 + w.wpa_ie[1]);
}

void authorize(const uint8_t *sta, bool yes)
{
    struct ieee80211req_mlme m {};
    m.im_op = yes ? IEEE80211_MLME_AUTHORIZE : IEEE80211_MLME_UNAUTHORIZE;
    std::memcpy(m.im_macaddr, sta, 6);
    set(IEEE80211_IOC_MLME, 0, &m, sizeof m);
}

void on_frame(const Bytes &src, const Bytes &f, peer_state *p, const Bytes &pmkey)
{
    // The frame must be well formed, have a MIC and answer the message now outstanding. With
    // message 1 sent under counter 1 and message 3 under 2, a second copy of message 2, still
    // under 1, is dropped here.
    if (!is_key_frame(f) || !(info_of(f) & KI_MIC) || replay_of(f) != p->replay)
        return;
    uint16_t info = info_of(f);
    if (p->stage == 1 && (info & KI_PAIRWISE)) {
        // The station's nonce arrives in message 2 itself, so the keys have to be derived before
        // its MIC can be checked.
        p->keys = derive(pmkey, own, src.data(), p->anonce, f.data() + K_NONCE);
        if (!mic_ok(p->keys.kck, f)) {
            say("handshake failed: message 2 MIC");
            return;
        }
        // The MIC proves that this element came from a holder of the key. Comparing it with the
        // association request shows whether the request was altered on the way.
        if (data_of(f) != station_element(src.data())) {
            say("handshake failed: the station's element differs from its association request");
            return;
        }
        Bytes kd = own_element();
        uint16_t extra = 0;
        if (cfg.rsn) {
            // The group key's element: its length counts the 6 bytes before the key as well as the
            // key, so 22 for CCMP. The key id sits where gtk_of looks for it, at the seventh byte.
            Bytes kde = {0xdd, static_cast<uint8_t>(6 + gtk.size()), 0x00, 0x0f, 0xac,
                         1,    static_cast<uint8_t>(gtk_keyid),      0};
            kde.insert(kde.end(), gtk.begin(), gtk.end());
            kd.insert(kd.end(), kde.begin(), kde.end());
            // Key wrap takes multiples of 8 bytes and at least 16, so the data is padded with one
            // 0xdd and then zeros. With CCMP the 22-byte element and the 24-byte group key element
            // make 46, padded to 48, and wrapping turns that into 56.
            if (kd.size() % 8 != 0 || kd.size() < 16) {
                kd.push_back(0xdd);
                while (kd.size() % 8 != 0 || kd.size() < 16)
                    kd.push_back(0);
            }
            kd = aes_wrap(p->keys.kek, kd, true);
            extra = KI_SECURE | KI_ENCDATA;
        }
        Bytes m3 = key_frame(KI_PAIRWISE | KI_INSTALL | KI_ACK | KI_MIC | extra, ++p->replay, p->anonce, kd);
        sign(p->keys.kck, &m3);
        queue(p, m3, 0);
        p->stage = 3;
    } else if (p->stage == 3 && (info & KI_PAIRWISE)) {
        if (!mic_ok(p->keys.kck, f)) {
            say("handshake failed: message 4 MIC");
            return;
        }
        // The station has confirmed, so the key can go in. tk is used as it is, because the key
        // material is already in the authenticator's order.
        install_key(IEEE80211_KEYIX_PAIRWISE, 0x03, src.data(), p->keys.tk, 0);
        say("pairwise keys installed with " + mac_text(src.data()));
        // Under RSN the station got the group key in message 3, so it is let through at once.
        // Under WPA it stays unauthorized until it has answered the group message.
        if (cfg.rsn) {
            authorize(src.data(), true);
            say("station authorized " + mac_text(src.data()));
            p->stage = 9;
            // An empty last stops the repeats, and stage 9 matches no branch here, so further
            // frames from this station have no effect until it joins again.
            p->last.clear();
            return;
        }
        uint8_t iv[16];
        RAND_bytes(iv, sizeof iv);
        Bytes enc = gtk;
        Bytes rc4key(iv, iv + 16);
        rc4key.insert(rc4key.end(), p->keys.kek.begin(), p->keys.kek.end());
        rc4(rc4key.data(), rc4key.size(), enc.data(), enc.size(), 256);
        Bytes g1 = key_frame(KI_ACK | KI_MIC | KI_SECURE | static_cast<uint16_t>(gtk_keyid << KI_INDEX_SHIFT),
                             ++p->replay, nullptr, enc, iv);
        sign(p->keys.kck, &g1);
        // The station installs its keys once its message 4 has left: the group message,
        // protected by them, waits a little.
        queue(p, g1, 300);
        p->stage = 5;
    } else if (p->stage == 5 && !(info & KI_PAIRWISE)) {
        if (!mic_ok(p->keys.kck, f)) {
            say("handshake failed: group message 2 MIC");
            return;
        }
        authorize(src.data(), true);
        say("station authorized " + mac_text(src.data()));
        p->stage = 9;
        p->last.clear();
    }
}

int authenticator()
{
    Bytes pmkey = pmk();
    // For TKIP the 32 bytes are the temporal key and the two MIC keys, all random.
    gtk.resize(cfg.ccmp ? 16 : 32);
    RAND_bytes(gtk.data(), static_cast<int>(gtk.size()));
    install_key(static_cast<uint16_t>(gtk_keyid), 0x01 | 0x02 | IEEE80211_KEY_DEFAULT, own, gtk, 0);
    int rt = clib_socket(PLAT_AF_ROUTE, PLAT_SOCK_RAW, 0);
    if (rt < 0)
        die("routing socket");
    say("authenticator ready");
    // Keyed by the station's 6-byte address. A join creates or restarts the entry, and EAPOL
    // frames from an address without one are dropped.
    std::map<Bytes, peer_state> peers;
    for (;;) {
        struct pollfd p[2] = {{rt, POLLIN, 0}, {bpf, POLLIN, 0}};
        // The 200 ms limit lets the loop come round to the repeats below when nothing arrives, so
        // a message can go out up to about that much after it is due.
        int n = clib_poll(p, 2, 200);
        if (n < 0 && errno != EINTR)
            die("poll");
        if (n > 0 && (p[0].revents & POLLIN)) {
            uint8_t msg[512];
            ssize_t len = clib_read(rt, msg, sizeof msg);
            // The station's address follows the announcement header, so the message must hold 6
            // more bytes than the header. The message type is its fourth byte.
            if (len >= static_cast<ssize_t>(sizeof(struct if_announcemsghdr)) + 6 && msg[3] == RTM_IEEE80211) {
                struct if_announcemsghdr h;
                std::memcpy(&h, msg, sizeof h);
                const uint8_t *sta = msg + sizeof h;
                if (std::strncmp(h.ifan_name, cfg.ifname.c_str(), 16) == 0 && h.ifan_what == 103 /* join */)
                    begin(sta, &peers[Bytes(sta, sta + 6)]);
                else if (h.ifan_what == 104 /* leave */)
                    peers.erase(Bytes(sta, sta + 6));
            }
        }
        if (n > 0 && (p[1].revents & POLLIN))
            for (auto &[src, f] : read_eapol(0)) {
                auto it = peers.find(src);
                if (it != peers.end())
                    on_frame(src, f, &it->second, pmkey);
            }
        // Messages that are due, first or again.
        long now = now_ms();
        // This comes after the frames have been handled, so a reply queued with no delay leaves in
        // the same pass.
        for (auto &[sta, ps] : peers)
            if (!ps.last.empty() && now >= ps.due && ps.tries < 5) {
                send_eapol(sta.data(), ps.last);
                ps.tries++;
                ps.due = now + 1000;
            }
    }
}

int usage()
{
    std::fprintf(stderr, "usage: wpa_peer supplicant|authenticator -i IFNAME -s SSID -p PASSPHRASE [-w wpa|rsn] "
                         "[-c tkip|ccmp]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string role = argv[1];
    if (role != "supplicant" && role != "authenticator")
        return usage();
    cfg.authenticator = role == "authenticator";
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string o = argv[i], v = argv[i + 1];
        if (o == "-i")
            cfg.ifname = v;
        else if (o == "-s")
            cfg.ssid = v;
        else if (o == "-p")
            cfg.passphrase = v;
        else if (o == "-w" && (v == "wpa" || v == "rsn"))
            cfg.rsn = v == "rsn";
        else if (o == "-c" && (v == "tkip" || v == "ccmp"))
            cfg.ccmp = v == "ccmp";
        else
            return usage();
    }
    // A WPA passphrase has 8 to 63 characters.
    if (cfg.ifname.empty() || cfg.ssid.empty() || cfg.passphrase.size() < 8 || cfg.passphrase.size() > 63)
        return usage();
    sock = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
    if (sock < 0)
        die("the manager");
    // The capture is opened before the interface is configured, so that the first handshake frame
    // after association finds a reader.
    open_eapol();
    configure_interface();
    return cfg.authenticator ? authenticator() : supplicant();
}
