// A client process of /dev/crypto for the device tests that works through the client library,
// as an ordinary program would: one command per line on its standard input, one answer line
// each on its standard output, "<result> <errno> [details]" (errno 0 on success). Hex strings
// stand for bytes, "-" for none. Commands:
//   open                                   a descriptor of /dev/crypto
//   session FD CIPHER KEY MAC MACKEY       the session number and the sizes word (hex)
//   crypt FD SES OP IV MACLEN PAYLOAD      the IV, MAC area and payload that came back
//   bulk FD SES OP IV N                    an N-byte payload (byte i = i * 7 + 1): the sha256
//                                          of the payload that came back
//   free FD SES | asym FD | read FD | close FD
//   keyop FD OP NIN NOUT BITS...           the status field
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "plat/clib.h"
#include "plat/iomsg.h"
#include "sys/cryptofw/cryptodev_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s.empty() ? "-" : s;
}

Bytes unhex(const std::string &s)
{
    Bytes b;
    if (s == "-")
        return b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// The library's calls return an errno (devctl) or -1 with errno (the rest).
std::string answer(long r, int err, const std::string &details = "")
{
    std::string s = std::to_string(r) + " " + std::to_string(err);
    return details.empty() ? s : s + " " + details;
}

std::string sha256_hex(const uint8_t *p, size_t n)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(p, n, md, &len, EVP_sha256(), nullptr);
    return hex(md, len);
}

std::string cmd_session(int fd, uint32_t cipher, Bytes key, uint32_t mac, Bytes mackey)
{
    uint8_t rec[CSA_LEN] = {};
    put_le32(rec, CSA_CIPHER, cipher);
    put_le32(rec, CSA_MAC, mac);
    put_le32(rec, CSA_KEYLEN, static_cast<uint32_t>(key.size()));
    put_le32(rec, CSA_MACKEYLEN, static_cast<uint32_t>(mackey.size()));
    struct clib_embed ptrs[2] = {{CSA_KEY, key.data(), key.size()}, {CSA_MACKEY, mackey.data(), mackey.size()}};
    int r = clib_ioctl_embedded(fd, CRYPTO_DEV_NEW_SESSION, rec, sizeof rec, ptrs, 2);
    if (r < 0)
        return answer(-1, errno);
    char sizes[16];
    std::snprintf(sizes, sizeof sizes, "%x", get_le32(rec, CSA_SIZES));
    return answer(r, 0, std::to_string(get_le32(rec, CSA_SES)) + " " + sizes);
}

// The message's data: record, IV, MAC area, payload; the reply comes back into it.
int crypt(int fd, uint32_t ses, uint16_t op, const Bytes &iv, size_t maclen, const Bytes &payload, Bytes *data)
{
    data->assign(COP_LEN_RECORD, 0);
    put_le32(data->data(), COP_SES, ses);
    put_le16(data->data(), COP_OP, op);
    put_le32(data->data(), COP_LEN, static_cast<uint32_t>(payload.size()));
    put_le32(data->data(), COP_MAC, maclen != 0 ? 1 : 0);
    put_le32(data->data(), COP_IV, iv.empty() ? 0 : 1);
    data->insert(data->end(), iv.begin(), iv.end());
    data->resize(data->size() + maclen, 0);
    data->insert(data->end(), payload.begin(), payload.end());
    int ret = 0;
    return clib_devctl(fd, static_cast<int>(CRYPTO_DEV_CRYPT), data->data(), data->size(), &ret);
}

std::string cmd_crypt(int fd, uint32_t ses, uint16_t op, const Bytes &iv, size_t maclen, const Bytes &payload)
{
    Bytes data;
    int err = crypt(fd, ses, op, iv, maclen, payload, &data);
    if (err != 0)
        return answer(-1, err);
    const uint8_t *p = data.data() + COP_LEN_RECORD;
    return answer(
        0, 0, hex(p, iv.size()) + " " + hex(p + iv.size(), maclen) + " " + hex(p + iv.size() + maclen, payload.size()));
}

std::string cmd_bulk(int fd, uint32_t ses, uint16_t op, const Bytes &iv, size_t n)
{
    Bytes payload(n);
    for (size_t i = 0; i < n; i++)
        payload[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes data;
    int err = crypt(fd, ses, op, iv, 0, payload, &data);
    if (err != 0)
        return answer(-1, err);
    return answer(0, 0, sha256_hex(data.data() + COP_LEN_RECORD + iv.size(), n));
}

std::string cmd_keyop(int fd, uint32_t op, uint16_t nin, uint16_t nout, const std::vector<uint32_t> &bits)
{
    Bytes data(CKO_LEN, 0);
    put_le32(data.data(), CKO_OP, op);
    put_le16(data.data(), CKO_IPARAMS, nin);
    put_le16(data.data(), CKO_OPARAMS, nout);
    size_t bytes = 0;
    for (size_t i = 0; i < bits.size() && i < CKO_NPARAMS; i++) {
        put_le32(data.data(), CKO_PARAM + CKO_PARAM_SLOT * i + CKO_PARAM_NBITS, bits[i]);
        bytes += (bits[i] + 7) / 8;
    }
    data.resize(CKO_LEN + (bytes < 65536 ? bytes : 65536), 0x11);
    int ret = 0;
    int err = clib_devctl(fd, static_cast<int>(CRYPTO_DEV_KEY_OP), data.data(), data.size(), &ret);
    if (err != 0)
        return answer(-1, err);
    return answer(0, 0, std::to_string(get_le32(data.data(), CKO_STATUS)));
}

std::string run(const std::string &line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "open") {
        int fd = clib_open("/dev/crypto", PLAT_O_RDWR);
        return answer(fd, fd < 0 ? errno : 0);
    }
    int fd = -1;
    in >> fd;
    if (cmd == "session") {
        uint32_t cipher = 0, mac = 0;
        std::string key, mackey;
        in >> cipher >> key >> mac >> mackey;
        return cmd_session(fd, cipher, unhex(key), mac, unhex(mackey));
    }
    if (cmd == "crypt") {
        uint32_t ses = 0, op = 0;
        size_t maclen = 0;
        std::string iv, payload;
        in >> ses >> op >> iv >> maclen >> payload;
        return cmd_crypt(fd, ses, static_cast<uint16_t>(op), unhex(iv), maclen, unhex(payload));
    }
    if (cmd == "bulk") {
        uint32_t ses = 0, op = 0;
        size_t n = 0;
        std::string iv;
        in >> ses >> op >> iv >> n;
        return cmd_bulk(fd, ses, static_cast<uint16_t>(op), unhex(iv), n);
    }
    if (cmd == "free") {
        uint32_t ses = 0;
        in >> ses;
        int r = clib_ioctl(fd, CRYPTO_DEV_FREE_SESSION, &ses);
        return answer(r, r < 0 ? errno : 0);
    }
    if (cmd == "asym") {
        uint32_t feat = 0xffffffffu;
        int r = clib_ioctl(fd, CRYPTO_DEV_ASYM_FEATURES, &feat);
        return answer(r, r < 0 ? errno : 0, std::to_string(feat));
    }
    if (cmd == "keyop") {
        uint32_t op = 0, nin = 0, nout = 0;
        in >> op >> nin >> nout;
        std::vector<uint32_t> bits;
        for (uint32_t b; in >> b;)
            bits.push_back(b);
        return cmd_keyop(fd, op, static_cast<uint16_t>(nin), static_cast<uint16_t>(nout), bits);
    }
    if (cmd == "read") {
        uint8_t b[16];
        ssize_t r = clib_read(fd, b, sizeof b);
        return answer(r, r < 0 ? errno : 0);
    }
    if (cmd == "close") {
        int r = clib_close(fd);
        return answer(r, r < 0 ? errno : 0);
    }
    return answer(-1, EINVAL, "unknown command");
}

}  // namespace

int main()
{
    clib_settings_fix();
    for (std::string line; std::getline(std::cin, line);)
        std::cout << run(line) << std::endl;
    return 0;
}
