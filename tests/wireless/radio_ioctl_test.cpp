// The 802.11 ioctls through the client library against the manager as a process, with two
// simulated radios on one medium (an access point and a station that joins it), and the
// ifconfig wireless words: every setting refused to a user who is not the superuser (and the
// setting left as it was); keys shown to the superuser alone; gets bounded by the caller's
// buffer; malformed requests refused with their errors; the lists of networks and stations;
// a deauthentication by request; round trips of the settings.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "manager.h"
#include "port_block.h"
#include "plat/clib.h"
#include "sys/netif/if.h"
#include "sys/sysctl/sysctl.h"
#include "sys/netif/if_ioctl.h"
#include "sys/wireless/ieee80211_ioctl.h"
#include "test_area.h"

namespace {

// Serves as both the user and the group id of the unprivileged client, in the forked children and
// in the setpriv runs of ifconfig.
constexpr uid_t kOther = 1000;
// Must match the mac= word of the access point's string in SetUpTestSuite. The station's BSSID,
// the scan entry and the node listing are all compared with these bytes.
constexpr uint8_t kApMac[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
// Must match the station's mac= word. The access point's per-station requests use it to choose the
// record.
constexpr uint8_t kStaMac[6] = {0x02, 0x00, 0x00, 0x00, 0x05, 0x01};

// Takes the call itself as its argument, so errno is read straight after the failing call and no
// other library call can overwrite it. Success becomes 0, which lets tests compare with an
// expected errno directly.
int result(int rc)
{
    return rc < 0 ? errno : 0;
}

// Builds a zeroed request with the interface name in its first bytes, so T has to begin with a
// 16-byte name field. Copying at most 15 characters leaves the last byte zero as the terminator.
template <typename T>
T named(const char *name)
{
    T r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(reinterpret_cast<char *>(&r), name, 15);
    return r;
}

// A request's errno as a client that gave up root (a child process), or -1 when it failed to run.
int as_other_user(const std::function<int(int sock)> &fn)
{
    // The request runs in a forked child because giving up root can't be undone in the test
    // process, which still needs it for the later checks. The child inherits the environment set
    // in SetUpTestSuite, KORVAN_ROOT included.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user id has changed, the process no longer has the
        // privilege to change its group.
        if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0)
            _exit(250);
        // A new socket is opened after the ids change, so the request comes from a client that was
        // unprivileged from its first contact. The inherited root socket would not test that.
        int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
        if (s < 0)
            _exit(251);
        // The errno travels as the exit status, which holds 8 bits. _exit skips the exit handlers
        // and the flushing of stdio buffers copied from the parent, so the child cannot repeat the
        // test program's own output or cleanup.
        _exit(fn(s) & 0xff);
    }
    int st = 0;
    // A child that hangs or dies by a signal gives -1, which matches neither an errno nor 0, so
    // the comparison in the caller fails instead of blocking the run.
    if (!korvan_test::wait_bounded(pid, 30000, &st) || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

// One manager process and its two radios serve the whole suite, while each test opens its own
// socket. Settings therefore carry over from one test to the next, and tests put back or keep the
// values that others rely on: SSID "wt", channel 6, privacy off.
class RadioIoctls : public ::testing::Test {
protected:
    // Owned by the suite: created before the manager, which runs in it, and deleted after it.
    static init_test::root_dir *root;
    // Stays null when no pair of ports was found, which SetUp turns into a failure and
    // TearDownTestSuite has to allow for.
    static init_test::manager *mgr;
    int sock = -1;

    static void SetUpTestSuite()
    {
        root = new init_test::root_dir;
        // Clients running as kOther use the same directory, so other users need read and search
        // permission on it.
        chmod(root->path().c_str(), 0755);
        setenv("KORVAN_ROOT", root->path().c_str(), 1);
        // Two consecutive ports, one for each radio, and each names the other as its peer. With a
        // base of 40000 the access point listens on 40000 and sends to 40001, and the station does
        // the reverse.
        int base = korvan_test::udp_port_block(2);
        if (base < 0)
            return;  // SetUp reports it
        std::string mod = korvan_test::build_path("modules/nmod-simradio.so");
        std::string ap = "mac=02:00:00:00:0a:01,port=" + std::to_string(base) +
                         ",peer=127.0.0.1:" + std::to_string(base + 1) + ",mode=hostap,ssid=wt,channel=6,dwell=30";
        // No mode or channel is given here: the station has to find the access point by the SSID
        // they share.
        std::string sta = "mac=02:00:00:00:05:01,port=" + std::to_string(base + 1) +
                          ",peer=127.0.0.1:" + std::to_string(base) + ",ssid=wt,dwell=30";
        // The order matters: the access point is loaded first and becomes wsim0, the station
        // second and becomes wsim1. The tests use those names throughout.
        mgr = new init_test::manager(*root, {"-d", mod, ap, "-d", mod, sta});
    }
    static void TearDownTestSuite()
    {
        if (mgr != nullptr) {
            // The manager has to exit by itself with status 0, so a crash during any of the tests
            // or during shutdown shows up here. The log is read before the object that holds it is
            // deleted.
            int st = mgr->terminate();
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << mgr->log_text();
            delete mgr;
        }
        delete root;
    }
    void SetUp() override
    {
        ASSERT_NE(mgr, nullptr) << "no free loopback ports for the radios' medium";
        // The manager starts as a separate process, so its socket path has to appear before a
        // client socket is opened.
        ASSERT_TRUE(mgr->wait_path("/dev/socket/2")) << mgr->log_text();
        sock = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0) << std::strerror(errno);
        for (const char *n : {"wsim0", "wsim1"}) {
            struct ifreq r = named<struct ifreq>(n);
            ASSERT_EQ(clib_ioctl(sock, SIOCGIFFLAGS, &r), 0) << n << ": " << std::strerror(errno) << mgr->log_text();
            // The flags just read are written back with IFF_UP added, which keeps the other bits.
            // From the second test on the interfaces are normally up already and the write is
            // skipped.
            if (!(r.ifr_flags & IFF_UP)) {
                r.ifr_flags |= IFF_UP;
                ASSERT_EQ(clib_ioctl(sock, SIOCSIFFLAGS, &r), 0) << n;
            }
        }
        // Repeated for each test, because an earlier one may have made the station leave or the
        // access point start again.
        ASSERT_TRUE(joined()) << "the station did not join the access point\n" << mgr->log_text();
    }
    void TearDown() override
    {
        // TearDown also runs after a SetUp that failed before opening the socket, and then sock is
        // still -1.
        if (sock >= 0)
            clib_close(sock);
    }

    // Waits (bounded) until the station is associated with the access point.
    bool joined(int timeout_s = 30)
    {
        // Ten polls a second: the default of 30 seconds gives 300 rounds of 100 ms, plus the time
        // the requests take.
        for (int i = 0; i < timeout_s * 10; i++) {
            struct ieee80211_bssid b = named<struct ieee80211_bssid>("wsim1");
            // Both ends have to agree. The station must report the access point's BSSID and the
            // access point must list exactly one station, since one side can reach its state
            // before the other. A failed request counts as not joined yet, because sta_count then
            // gives -1.
            if (clib_ioctl(sock, SIOCG80211BSSID, &b) == 0 && std::memcmp(b.i_bssid, kApMac, 6) == 0 &&
                sta_count() == 1)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Returns an errno or 0, and copies i_val and i_len back even when the request fails. With
    // data, len must not be null: on entry it is the buffer size, on return the length the reply
    // reports, which can be larger than the buffer. The request goes out with i_val 0, so a get
    // that needs an index there is built by hand.
    static int get(int s, const char *ifname, int type, int16_t *val, void *data = nullptr, int16_t *len = nullptr)
    {
        struct ieee80211req req = named<struct ieee80211req>(ifname);
        req.i_type = static_cast<uint16_t>(type);
        req.i_len = len != nullptr ? *len : 0;
        int rc;
        if (data != nullptr) {
            // Tells the library where the data pointer sits inside the request and which buffer,
            // of what size, belongs to it. The caller's length goes both here and into i_len, so
            // the two limits agree.
            struct clib_embed e = {offsetof(struct ieee80211req, i_data), data, static_cast<size_t>(*len)};
            rc = result(clib_ioctl_embedded(s, SIOCG80211, &req, sizeof req, &e, 1));
        } else {
            rc = result(clib_ioctl(s, SIOCG80211, &req));
        }
        if (val != nullptr)
            *val = req.i_val;
        if (len != nullptr)
            *len = req.i_len;
        return rc;
    }
    // Sends val, data and len together without checking that they suit the type, which lets the
    // tests for malformed requests pass contradictory ones. Without data, i_len still carries len.
    static int set(int s, const char *ifname, int type, int val, const void *data = nullptr, int len = 0)
    {
        struct ieee80211req req = named<struct ieee80211req>(ifname);
        req.i_type = static_cast<uint16_t>(type);
        req.i_val = static_cast<int16_t>(val);
        req.i_len = static_cast<int16_t>(len);
        if (data != nullptr) {
            // The descriptor has no const pointer, although the buffer is input for this request;
            // hence the cast.
            struct clib_embed e = {offsetof(struct ieee80211req, i_data), const_cast<void *>(data),
                                   static_cast<size_t>(len)};
            return result(clib_ioctl_embedded(s, SIOCS80211, &req, sizeof req, &e, 1));
        }
        return result(clib_ioctl(s, SIOCS80211, &req));
    }
    // A value-only get as root: the value, or -1 on an error.
    int get_val(const char *ifname, int type)
    {
        int16_t v = 0;
        return get(sock, ifname, type, &v) == 0 ? v : -1;
    }
    // Counts the records in the access point's station list. An error gives -1, so it cannot be
    // taken for an empty list, which gives 0.
    int sta_count()
    {
        std::vector<uint8_t> buf(1024);
        int16_t len = static_cast<int16_t>(buf.size());
        if (get(sock, "wsim0", IEEE80211_IOC_STA_INFO, nullptr, buf.data(), &len) != 0)
            return -1;
        int n = 0;
        // Records vary in length, so the walk steps by each record's isi_len and goes on only
        // while a whole fixed part still fits in the returned length.
        for (int off = 0; off + static_cast<int>(sizeof(struct ieee80211req_sta_info)) <= len;) {
            struct ieee80211req_sta_info si;
            // Copied out because a record inside the byte buffer need not be aligned for the
            // struct.
            std::memcpy(&si, buf.data() + off, sizeof si);
            // A zero length would leave off where it is and the loop would never end.
            if (si.isi_len == 0)
                break;
            n++;
            off += si.isi_len;
        }
        return n;
    }
    std::string ssid_of(const char *ifname)
    {
        struct ieee80211_nwid nwid {};
        struct ifreq r = named<struct ifreq>(ifname);
        // The data pointer of this request follows the 16-byte interface name, hence offset 16.
        struct clib_embed e = {16, &nwid, sizeof nwid};
        if (clib_ioctl_embedded(sock, SIOCG80211NWID, &r, sizeof r, &e, 1) < 0)
            return "?";
        // The SSID is counted, not terminated, so the string is built from i_len. The "?" of a
        // failed request differs from the "wt" the tests expect.
        return std::string(reinterpret_cast<char *>(nwid.i_nwid), nwid.i_len);
    }
    korvan_test::ChildRun ifconfig(uid_t uid, const std::vector<std::string> &words)
    {
        std::string path = korvan_test::build_path("tools/ifconfig/ifconfig");
        std::vector<std::string> argv;
        if (uid != 0) {
            // Another user may be unable to reach the build tree, so a copy is run instead. Being
            // static, it is made at the first unprivileged call and used again by the later ones.
            static const std::string copy = korvan_test::program_for_other_users(path);
            // setpriv changes both ids and drops root's supplementary groups, which would
            // otherwise stay with the tool and could still grant it access.
            argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                    copy};
        } else {
            argv = {path};
        }
        argv.insert(argv.end(), words.begin(), words.end());
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root->path()};
        // Error messages land in the same text as the normal output, so a failed expectation shows
        // why the tool stopped.
        opt.merge_stderr = true;
        return korvan_test::run_child(argv, opt);
    }
};

// The number of a child of the node at `path` by its name (CTL_QUERY), or -1.
int child_number(std::vector<int> path, const char *name)
{
    // The path was passed by value, so adding the query element leaves the caller's vector alone.
    // The query returns the node's children as an array of records.
    path.push_back(CTL_QUERY);
    struct sysctlnode q;
    std::memset(&q, 0, sizeof q);
    q.sysctl_flags = SYSCTL_VERS_1;
    std::vector<struct sysctlnode> recs(64);
    // The length counts bytes in both directions: the room for 64 records on entry, the bytes
    // filled on return. The loop below divides it to get the number of children.
    size_t len = recs.size() * sizeof recs[0];
    if (clib_sysctl(path.data(), static_cast<unsigned>(path.size()), recs.data(), &len, &q, sizeof q) != 0)
        return -1;
    for (size_t i = 0; i < len / sizeof recs[0]; i++)
        if (std::strcmp(recs[i].sysctl_name, name) == 0)
            return recs[i].sysctl_num;
    return -1;
}

init_test::root_dir *RadioIoctls::root = nullptr;
init_test::manager *RadioIoctls::mgr = nullptr;

TEST_F(RadioIoctls, SettingsNeedTheSuperuserAndStayAsTheyWere)
{
    // The values are read before the refused requests, because an EPERM alone would not prove that
    // nothing was changed on the way to the error.
    const int rts = get_val("wsim0", IEEE80211_IOC_RTSTHRESHOLD);
    const std::string ssid = ssid_of("wsim0");
    // Each fn runs in the child of as_other_user on that child's own socket and returns an errno.
    // The functions capture nothing and build their request there.
    struct row {
        const char *what;
        std::function<int(int)> fn;
    } rows[] = {
        {"set request (RTS threshold)", [](int s) { return set(s, "wsim0", IEEE80211_IOC_RTSTHRESHOLD, 100); }},
        {"set request (SSID, with data)", [](int s) { return set(s, "wsim0", IEEE80211_IOC_SSID, 0, "evil", 4); }},
        {"set request (privacy off)", [](int s) { return set(s, "wsim0", IEEE80211_IOC_PRIVACY, 0); }},
        {"SSID",
         [](int s) {
             struct ieee80211_nwid nwid = {4, {'e', 'v', 'i', 'l'}};
             struct ifreq r = named<struct ifreq>("wsim0");
             struct clib_embed e = {16, &nwid, sizeof nwid};
             return result(clib_ioctl_embedded(s, SIOCS80211NWID, &r, sizeof r, &e, 1));
         }},
        {"WEP keys (privacy off)",
         [](int s) {
             struct ieee80211_nwkey nk = named<struct ieee80211_nwkey>("wsim0");
             // A length of -1 marks a key for which no bytes are supplied, so the request is well
             // formed and the refusal can be put down to the missing privilege.
             for (auto &k : nk.i_key)
                 k.i_keylen = -1;
             return result(clib_ioctl(s, SIOCS80211NWKEY, &nk));
         }},
        {"channel",
         [](int s) {
             struct ieee80211chanreq c = named<struct ieee80211chanreq>("wsim0");
             c.i_channel = 1;
             return result(clib_ioctl(s, SIOCS80211CHANNEL, &c));
         }},
        {"BSSID",
         [](int s) {
             struct ieee80211_bssid b = named<struct ieee80211_bssid>("wsim1");
             b.i_bssid[0] = 2;
             return result(clib_ioctl(s, SIOCS80211BSSID, &b));
         }},
        {"power save",
         [](int s) {
             struct ieee80211_power p = named<struct ieee80211_power>("wsim1");
             p.i_enabled = 1;
             return result(clib_ioctl(s, SIOCS80211POWER, &p));
         }},
        {"reading and zeroing the statistics",
         [](int s) {
             uint8_t stats[IEEE80211_IOC_STATS_LEN];
             struct ifreq r = named<struct ifreq>("wsim0");
             uint32_t len = sizeof stats;
             // The length of the statistics buffer is a 32-bit word at offset 20, after the
             // 16-byte name and the 4-byte data pointer at 16. It is copied in as bytes at that
             // offset.
             std::memcpy(reinterpret_cast<uint8_t *>(&r) + 20, &len, 4);
             struct clib_embed e = {16, stats, sizeof stats};
             return result(clib_ioctl_embedded(s, SIOCG80211ZSTATS, &r, sizeof r, &e, 1));
         }},
        {"MTU",
         [](int s) {
             struct ifreq r = named<struct ifreq>("wsim0");
             r.ifr_mtu = 1000;
             return result(clib_ioctl(s, SIOCSIFMTU, &r));
         }},
        {"media (monitor mode)",
         [](int s) {
             struct ifreq r = named<struct ifreq>("wsim0");
             r.ifr_media = 0x80 | 0x400;
             return result(clib_ioctl(s, SIOCSIFMEDIA, &r));
         }},
        {"WaveLAN set (port type)",
         [](int s) {
             struct ieee80211_wireq wr {};
             // wi_len counts 16-bit words and includes the type word, so 2 stands for the type and
             // one value.
             wr.wi_len = 2;
             wr.wi_type = 0xfc00;
             wr.wi_val[0] = 1;
             struct ifreq r = named<struct ifreq>("wsim0");
             struct clib_embed e = {16, &wr, sizeof wr};
             return result(clib_ioctl_embedded(s, SIOCSIFGENERIC_WI, &r, sizeof r, &e, 1));
         }},
    };
    // A child that could not run gives -1, 250 or 251 and fails here too, so a broken setup does
    // not pass as a refusal.
    for (const auto &r : rows)
        EXPECT_EQ(as_other_user(r.fn), EPERM) << r.what;
    EXPECT_EQ(get_val("wsim0", IEEE80211_IOC_RTSTHRESHOLD), rts);
    EXPECT_EQ(ssid_of("wsim0"), ssid);
    EXPECT_EQ(get_val("wsim0", IEEE80211_IOC_PRIVACY), 0);
    struct ieee80211chanreq c = named<struct ieee80211chanreq>("wsim0");
    ASSERT_EQ(clib_ioctl(sock, SIOCG80211CHANNEL, &c), 0);
    // The value given in the access point's configuration; the refused request had asked for
    // channel 1.
    EXPECT_EQ(c.i_channel, 6);
    // Reading is open to everyone.
    EXPECT_EQ(as_other_user([](int s) {
                  int16_t v;
                  int rc = get(s, "wsim0", IEEE80211_IOC_RTSTHRESHOLD, &v);
                  // The child can report one number only, so a value other than 2346 becomes 99
                  // and fails the comparison with 0 just as an errno would.
                  return rc != 0 ? rc : (v == 2346 ? 0 : 99);
              }),
              0);
}

TEST_F(RadioIoctls, KeysOnlyForTheSuperuser)
{
    // WEP keys of 4 and 17 bytes are refused, 5 and 16 taken.
    auto nwkey = [&](int s, int len, int wepon) {
        struct ieee80211_nwkey nk = named<struct ieee80211_nwkey>("wsim1");
        std::vector<uint8_t> key(static_cast<size_t>(len), 0x42);
        nk.i_wepon = wepon;
        nk.i_defkid = 2;
        struct clib_embed e[4];
        for (int i = 0; i < 4; i++) {
            nk.i_key[i].i_keylen = i == 1 ? len : -1;
            // Each key entry takes 8 bytes, a 4-byte length and then a 4-byte pointer. For i = 1
            // the pointer lies at 8 + 4 = 12 bytes from the start of i_key.
            e[i] = {static_cast<uint32_t>(offsetof(struct ieee80211_nwkey, i_key) + 8 * i + 4), key.data(),
                    i == 1 ? key.size() : 0};
        }
        return result(clib_ioctl_embedded(s, SIOCS80211NWKEY, &nk, sizeof nk, e, 4));
    };
    EXPECT_EQ(nwkey(sock, 4, 1), EINVAL);
    EXPECT_EQ(nwkey(sock, 17, 1), EINVAL);
    EXPECT_EQ(nwkey(sock, 16, 0), 0) << "16 bytes, privacy still off";
    // Has to be the last of the four calls: the reads below expect the 5-byte key in this slot,
    // not the 16-byte one before it.
    EXPECT_EQ(nwkey(sock, 5, 0), 0);
    // The key as the superuser reads it, and as another user: length only.
    uint8_t key[16] = {};
    // Built by hand because the key index goes in through i_val, which get() leaves at 0. The
    // length goes in as 16, the size of the buffer, and comes back as 5, the size of the key.
    struct ieee80211req req = named<struct ieee80211req>("wsim1");
    req.i_type = IEEE80211_IOC_WEPKEY;
    req.i_val = 1;
    req.i_len = sizeof key;
    struct clib_embed e = {offsetof(struct ieee80211req, i_data), key, sizeof key};
    ASSERT_EQ(clib_ioctl_embedded(sock, SIOCG80211, &req, sizeof req, &e, 1), 0) << std::strerror(errno);
    EXPECT_EQ(req.i_len, 5);
    EXPECT_EQ(key[0], 0x42);
    EXPECT_EQ(key[4], 0x42);
    EXPECT_EQ(as_other_user([](int s) {
                  uint8_t k[16];
                  // Filled with a non-zero pattern, so the zeros checked below must have been
                  // written by the reply and were not simply left in the buffer.
                  std::memset(k, 0xee, sizeof k);
                  struct ieee80211req r = named<struct ieee80211req>("wsim1");
                  r.i_type = IEEE80211_IOC_WEPKEY;
                  r.i_val = 1;
                  r.i_len = sizeof k;
                  struct clib_embed em = {offsetof(struct ieee80211req, i_data), k, sizeof k};
                  if (clib_ioctl_embedded(s, SIOCG80211, &r, sizeof r, &em, 1) < 0)
                      return errno;
                  // 90 reports a wrong length and 91 a key byte that was not blanked, to tell the
                  // two apart in the failure message.
                  if (r.i_len != 5)
                      return 90;
                  for (int i = 0; i < 5; i++)
                      if (k[i] != 0)
                          return 91;
                  return 0;
              }),
              0)
        << "the length, and zero bytes";
    // The WEP-keys command: its key bytes need the privilege.
    EXPECT_EQ(as_other_user([](int s) {
                  uint8_t k[16];
                  struct ieee80211_nwkey nk = named<struct ieee80211_nwkey>("wsim1");
                  struct clib_embed em[4];
                  // All four slots offer room for a key. Unlike the single-key read above, which
                  // succeeds with blanked bytes, this command is refused as a whole.
                  for (int i = 0; i < 4; i++) {
                      nk.i_key[i].i_keylen = sizeof k;
                      em[i] = {static_cast<uint32_t>(offsetof(struct ieee80211_nwkey, i_key) + 8 * i + 4), k, sizeof k};
                  }
                  return clib_ioctl_embedded(s, SIOCG80211NWKEY, &nk, sizeof nk, em, 4) < 0 ? errno : 0;
              }),
              EPERM);
    // A key record: the superuser sees the bytes and counters, another user zeros.
    struct ieee80211req_key ik {};
    ik.ik_type = 3;  // CCMP
    // A different slot from the WEP key at index 1, so the two checks do not overwrite each other.
    // Both slots are cleared at the end of the test.
    ik.ik_keyix = 2;
    ik.ik_keylen = 16;
    ik.ik_flags = 0x02;
    ik.ik_keyrsc = 77;
    std::memset(ik.ik_keydata, 0x5c, 16);
    ASSERT_EQ(set(sock, "wsim1", IEEE80211_IOC_WPAKEY, 0, &ik, sizeof ik), 0);
    struct ieee80211req_key back {};
    // The record is input as well as output: its ik_keyix says which key to read, and the rest is
    // filled by the reply.
    back.ik_keyix = 2;
    int16_t klen = sizeof back;
    ASSERT_EQ(get(sock, "wsim1", IEEE80211_IOC_WPAKEY, nullptr, &back, &klen), 0);
    EXPECT_EQ(back.ik_type, 3);
    EXPECT_EQ(back.ik_keylen, 16);
    EXPECT_EQ(back.ik_keyrsc, 77u);
    EXPECT_EQ(back.ik_keydata[15], 0x5c);
    EXPECT_EQ(as_other_user([](int s) {
                  struct ieee80211req_key k {};
                  k.ik_keyix = 2;
                  std::memset(k.ik_keydata, 0xee, sizeof k.ik_keydata);
                  int16_t l = sizeof k;
                  if (int rc = get(s, "wsim1", IEEE80211_IOC_WPAKEY, nullptr, &k, &l))
                      return rc;
                  // The type and the length stay visible to another user, while the counter, set
                  // to 77 above, has to read as 0 like the key bytes.
                  if (k.ik_type != 3 || k.ik_keylen != 16 || k.ik_keyrsc != 0)
                      return 90;
                  for (uint8_t b : k.ik_keydata)
                      if (b != 0)
                          return 91;
                  return 0;
              }),
              0);
    // The WaveLAN keys record: zero bytes for another user.
    EXPECT_EQ(as_other_user([](int s) {
                  struct ieee80211_wireq wr {};
                  // A reading sends the type word alone, hence a length of 1.
                  wr.wi_len = 1;
                  wr.wi_type = 0xfcb0;
                  struct ifreq r = named<struct ifreq>("wsim1");
                  struct clib_embed em = {16, &wr, sizeof wr};
                  if (clib_ioctl_embedded(s, SIOCGIFGENERIC_WI, &r, sizeof r, &em, 1) < 0)
                      return errno;
                  // A keys record has a wi_len of 33: the type word and these 32 words of data.
                  for (int i = 0; i < 32; i++)
                      if (wr.wi_val[i] != 0)
                          return 90;
                  return 0;
              }),
              0);
    // Removes both keys the test installed, at index 2 and then at index 1, so that the station
    // goes into the following tests without them.
    struct ieee80211req_del_key dk {};
    dk.idk_keyix = 2;
    EXPECT_EQ(set(sock, "wsim1", IEEE80211_IOC_DELKEY, 0, &dk, sizeof dk), 0);
    dk.idk_keyix = 1;
    EXPECT_EQ(set(sock, "wsim1", IEEE80211_IOC_DELKEY, 0, &dk, sizeof dk), 0);
}

TEST_F(RadioIoctls, GetsAreBoundedByTheCallersBuffer)
{
    // Statistics: as many bytes as asked, the rest of the buffer untouched.
    uint8_t stats[IEEE80211_IOC_STATS_LEN + 8];
    std::memset(stats, 0xee, sizeof stats);
    struct ifreq r = named<struct ifreq>("wsim0");
    // The descriptor offers the whole buffer, so it is the length word in the request that has to
    // limit the reply: bytes 0 to 7 may be written and byte 8 must keep its 0xee.
    uint32_t len = 8;
    std::memcpy(reinterpret_cast<uint8_t *>(&r) + 20, &len, 4);
    struct clib_embed e = {16, stats, sizeof stats};
    ASSERT_EQ(clib_ioctl_embedded(sock, SIOCG80211STATS, &r, sizeof r, &e, 1), 0) << std::strerror(errno);
    EXPECT_EQ(stats[8], 0xee);
    // Now the request asks for more than exists. The 97 counters fill 97 * 4 = 388 bytes, and the
    // byte at 388 is the first of the guard area.
    len = sizeof stats;
    std::memcpy(reinterpret_cast<uint8_t *>(&r) + 20, &len, 4);
    ASSERT_EQ(clib_ioctl_embedded(sock, SIOCG80211STATS, &r, sizeof r, &e, 1), 0);
    EXPECT_EQ(stats[IEEE80211_IOC_STATS_LEN], 0xee) << "never more than the 97 counters";
    struct ifreq rs = named<struct ifreq>("wsim1");
    std::memcpy(reinterpret_cast<uint8_t *>(&rs) + 20, &len, 4);
    // The station may have joined on a probe response: its first beacon can be a while coming.
    uint32_t beacons = 0;
    // Up to 100 reads with 100 ms between them, about ten seconds in all, and the loop ends at the
    // first beacon counted.
    for (int i = 0; i < 100 && beacons == 0; i++) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(clib_ioctl_embedded(sock, SIOCG80211STATS, &rs, sizeof rs, &e, 1), 0);
        // Counters are 32-bit words, so number 13 starts at byte 52.
        std::memcpy(&beacons, stats + 13 * 4, 4);
    }
    EXPECT_GT(beacons, 0u) << "the station counts its access point's beacons";
    // SSID into one byte: one byte written, the length reported.
    uint8_t ssid[4] = {0xee, 0xee, 0xee, 0xee};
    // The reply reports the full length, 2 for "wt", although one byte was stored. A caller can
    // see from this that its buffer was too small.
    int16_t slen = 1;
    ASSERT_EQ(get(sock, "wsim0", IEEE80211_IOC_SSID, nullptr, ssid, &slen), 0);
    EXPECT_EQ(slen, 2);
    EXPECT_EQ(ssid[0], 'w');
    EXPECT_EQ(ssid[1], 0xee);
    // Scan results: whole entries only; too small for one: none.
    std::vector<uint8_t> buf(1024, 0xee);
    // Less than one entry, yet the request succeeds with a length of 0 and leaves the buffer
    // alone; it is not an error.
    int16_t blen = 20;
    ASSERT_EQ(get(sock, "wsim1", IEEE80211_IOC_SCAN_RESULTS, nullptr, buf.data(), &blen), 0);
    EXPECT_EQ(blen, 0);
    EXPECT_EQ(buf[0], 0xee);
    blen = static_cast<int16_t>(buf.size());
    ASSERT_EQ(get(sock, "wsim1", IEEE80211_IOC_SCAN_RESULTS, nullptr, buf.data(), &blen), 0);
    // The fixed part has to be present before it is copied out below. An empty result stops the
    // test here.
    ASSERT_GE(blen, 44);
    struct ieee80211req_scan_result sr;
    std::memcpy(&sr, buf.data(), sizeof sr);
    // Entries are padded to a multiple of four, which keeps the next one aligned.
    EXPECT_EQ(sr.isr_len % 4, 0);
    EXPECT_EQ(std::memcmp(sr.isr_bssid, kApMac, 6), 0);
    // Channel 6 in the 2.4 GHz band: 2407 + 5 * 6 = 2437 MHz.
    EXPECT_EQ(sr.isr_freq, 2437);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()) + sizeof sr, sr.isr_ssid_len), "wt");
    // Station statistics into 8 bytes: the address only.
    uint8_t st[168];
    std::memset(st, 0xee, sizeof st);
    // The address in the buffer is input: it chooses the station. The reply then has 8 bytes of
    // room, so byte 8 has to keep its pattern.
    std::memcpy(st, kStaMac, 6);
    int16_t stlen = 8;
    ASSERT_EQ(get(sock, "wsim0", IEEE80211_IOC_STA_STATS, nullptr, st, &stlen), 0);
    EXPECT_EQ(st[8], 0xee);
    // The station list below 12 bytes is refused.
    int16_t tiny = 11;
    EXPECT_EQ(get(sock, "wsim0", IEEE80211_IOC_STA_INFO, nullptr, buf.data(), &tiny), EFAULT);
}

TEST_F(RadioIoctls, MalformedRequestsAreRefused)
{
    // All zeros, and longer than the lengths used with it, apart from the records that have a
    // variable of their own. The contents matter for the channel lists: 31 bytes fail by their
    // length, while 32 zero bytes have the right length but select no channel.
    uint8_t junk[64] = {};
    struct ieee80211req_key bigkey {};
    // One more than the 32 bytes a key may have. It is refused with E2BIG, while a record of the
    // wrong size gives EINVAL.
    bigkey.ik_keylen = 33;
    struct ieee80211req_key pairwise_flags {};
    // The index 0xffff asks for a pairwise key, bound to a peer's address, in place of one of the
    // numbered slots.
    pairwise_flags.ik_keyix = 0xffff;
    pairwise_flags.ik_flags = 0x01;
    pairwise_flags.ik_type = 3;
    // Well formed, but for the address 02:00:00:00:00:00, which belongs to neither radio. The same
    // record gives ENOENT on the access point, which has no such station, and EADDRNOTAVAIL on the
    // station, whose BSSID is another.
    struct ieee80211req_key stranger {};
    stranger.ik_keyix = 0xffff;
    stranger.ik_flags = 0x03;
    stranger.ik_type = 3;
    stranger.ik_macaddr[0] = 0x02;
    struct ieee80211req_key badcipher {};
    // A valid index, so that the unknown cipher is what gets the record refused.
    badcipher.ik_keyix = 1;
    badcipher.ik_type = 9;
    // Seven bytes: the index and a 6-byte address left at zero.
    struct ieee80211req_del_key dk5 = {5, {}};
    struct ieee80211req_mlme op9 {};
    op9.im_op = 9;
    struct ieee80211req_mlme longssid {};
    longssid.im_op = IEEE80211_MLME_ASSOC;
    // An SSID has at most 32 bytes; 33 is the first length that has to be refused.
    longssid.im_ssid_len = 33;
    // The fields from ifname to len go to set() unchanged, and err is the exact errno expected.
    // Each row breaks one rule, so the error shows which check answered.
    struct row {
        const char *what;
        const char *ifname;
        int type, val;
        const void *data;
        int len;
        int err;
    } rows[] = {
        {"SSID of 33 bytes", "wsim0", IEEE80211_IOC_SSID, 0, junk, 33, EINVAL},
        {"SSID with a value", "wsim0", IEEE80211_IOC_SSID, 1, junk, 2, EINVAL},
        {"WEP key of 17 bytes", "wsim0", IEEE80211_IOC_WEPKEY, 0, junk, 17, EINVAL},
        {"WEP key of 4 bytes", "wsim0", IEEE80211_IOC_WEPKEY, 0, junk, 4, EINVAL},
        {"WEP key index 4", "wsim0", IEEE80211_IOC_WEPKEY, 4, junk, 5, EINVAL},
        {"key record of 63 bytes", "wsim0", IEEE80211_IOC_WPAKEY, 0, junk, 63, EINVAL},
        {"key of 33 bytes", "wsim0", IEEE80211_IOC_WPAKEY, 0, &bigkey, 64, E2BIG},
        {"pairwise key for transmit only", "wsim0", IEEE80211_IOC_WPAKEY, 0, &pairwise_flags, 64, EINVAL},
        {"pairwise key for a stranger (access point)", "wsim0", IEEE80211_IOC_WPAKEY, 0, &stranger, 64, ENOENT},
        {"pairwise key for another BSSID (station)", "wsim1", IEEE80211_IOC_WPAKEY, 0, &stranger, 64, EADDRNOTAVAIL},
        {"an unknown cipher", "wsim0", IEEE80211_IOC_WPAKEY, 0, &badcipher, 64, ENXIO},
        {"deleting key index 5", "wsim0", IEEE80211_IOC_DELKEY, 0, &dk5, 7, EINVAL},
        {"MLME operation 9", "wsim0", IEEE80211_IOC_MLME, 0, &op9, 42, EINVAL},
        {"MLME association with an SSID of 33", "wsim1", IEEE80211_IOC_MLME, 0, &longssid, 42, EINVAL},
        {"an application element on an access point", "wsim0", IEEE80211_IOC_OPTIE, 0, junk, 8, EINVAL},
        {"a channel list of 31 bytes", "wsim0", IEEE80211_IOC_CHANLIST, 0, junk, 31, EINVAL},
        {"a channel list with no available channel", "wsim0", IEEE80211_IOC_CHANLIST, 0, junk, 32, EINVAL},
        {"authentication mode 9", "wsim0", IEEE80211_IOC_AUTHMODE, 9, nullptr, 0, EINVAL},
        {"type 74", "wsim0", 74, 0, nullptr, 0, EINVAL},
        {"type 0", "wsim0", 0, 0, nullptr, 0, EINVAL},
    };
    for (const auto &r : rows)
        EXPECT_EQ(set(sock, r.ifname, r.type, r.val, r.data, r.len), r.err) << r.what;
    // WaveLAN records whose stated length lies, and values the records refuse.
    auto wi_set = [&](uint16_t wlen, uint16_t type, std::initializer_list<uint16_t> words) {
        struct ieee80211_wireq wr {};
        wr.wi_len = wlen;
        wr.wi_type = type;
        size_t i = 0;
        for (uint16_t w : words)
            wr.wi_val[i++] = w;
        struct ifreq r = named<struct ifreq>("wsim0");
        struct clib_embed e = {16, &wr, sizeof wr};
        return result(clib_ioctl_embedded(sock, SIOCSIFGENERIC_WI, &r, sizeof r, &e, 1));
    };
    EXPECT_EQ(wi_set(0, 0xfc02, {}), EINVAL) << "a length of 0 words";
    EXPECT_EQ(wi_set(600, 0xfc02, {4}), EINVAL) << "a length past the record";
    // Three words are the type and two data words. The first of these states an SSID of 40 bytes,
    // which leaves a single word, 2 bytes, for the text.
    EXPECT_EQ(wi_set(3, 0xfc02, {40, 0}), ENOSPC) << "an SSID longer than the data";
    EXPECT_EQ(wi_set(2, 0xfc00, {7}), EINVAL) << "port type 7";
    // Refused to the superuser as well: the record can be read but not set, so EPERM here does not
    // depend on who asks.
    EXPECT_EQ(wi_set(2, 0xfd41, {0}), EPERM) << "a reading";
    EXPECT_EQ(wi_set(2, 0x1234, {0}), EINVAL) << "an unknown record";
    EXPECT_EQ(wi_set(33, 0xfcb0, {17}), EINVAL) << "a WEP key of 17 bytes";
    // Several of the refused requests carried an SSID, so the name must still be the configured
    // one.
    EXPECT_EQ(ssid_of("wsim0"), "wt");
}

TEST_F(RadioIoctls, ListsRoundTripsAndDeauthentication)
{
    // WaveLAN readings of the station: its port type and the networks heard.
    struct ieee80211_wireq wr {};
    wr.wi_len = 1;
    wr.wi_type = 0x0700;
    struct ifreq r = named<struct ifreq>("wsim1");
    struct clib_embed e = {16, &wr, sizeof wr};
    int rc = result(clib_ioctl_embedded(sock, SIOCGIFGENERIC_WI, &r, sizeof r, &e, 1));
    if (rc == EINPROGRESS)
        GTEST_SKIP() << "the station was scanning";  // not expected once associated
    ASSERT_EQ(rc, 0);
    uint32_t count;
    // The count is a 32-bit number stored across two 16-bit words, so it is copied out and not
    // read through a cast pointer.
    std::memcpy(&count, wr.wi_val, 4);
    EXPECT_GE(count, 1u);
    // The data is a 4-byte count and 76 bytes for each network, in 16-bit words plus one for the
    // type. One network gives 1 + 80 / 2 = 41.
    EXPECT_EQ(wr.wi_len, 1 + (4 + 76 * count) / 2);
    // The first network's entry starts after the 4-byte count, and its BSSID lies 4 bytes into the
    // entry, at byte 8 of the data.
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(wr.wi_val) + 8, kApMac, 6), 0);
    // Round trips of settings with data.
    uint8_t bssid[6];
    int16_t blen = 6;
    ASSERT_EQ(get(sock, "wsim1", IEEE80211_IOC_BSSID, nullptr, bssid, &blen), 0);
    EXPECT_EQ(std::memcmp(bssid, kApMac, 6), 0);
    uint8_t chans[32] = {};
    // Sets bits 1 to 11, which ask for channels 2 to 12. Channel 6, where the access point works,
    // is bit 5 and stays allowed.
    for (int c = 1; c <= 11; c++)
        chans[c / 8] |= static_cast<uint8_t>(1 << (c % 8));
    int16_t clen = 32;
    EXPECT_EQ(set(sock, "wsim0", IEEE80211_IOC_CHANLIST, 0, chans, 32), 0);
    uint8_t back[32] = {};
    ASSERT_EQ(get(sock, "wsim0", IEEE80211_IOC_CHANLIST, nullptr, back, &clen), 0);
    // Bit n of the request is channel n + 1 for a DS phy.
    for (int c = 2; c <= 12; c++)
        EXPECT_TRUE(back[c / 8] & (1 << (c % 8))) << "channel " << c;
    // Channel 13 would have needed bit 12 in the request, which was left clear.
    EXPECT_FALSE(back[13 / 8] & (1 << (13 % 8)));
    // Setting the channel list restarts the access point and drops the station. The transmit power
    // request below needs the station back in the table.
    ASSERT_TRUE(joined()) << "the station joins the re-initialised access point\n" << mgr->log_text();
    // One complete element: an id, the length 4 and four bytes of contents. It has to come back
    // byte for byte with its total length of 6.
    uint8_t optie[] = {0xdd, 4, 0x00, 0x50, 0xf2, 0x09};
    EXPECT_EQ(set(sock, "wsim1", IEEE80211_IOC_OPTIE, 0, optie, sizeof optie), 0);
    uint8_t ieback[16] = {};
    int16_t ilen = sizeof ieback;
    ASSERT_EQ(get(sock, "wsim1", IEEE80211_IOC_OPTIE, nullptr, ieback, &ilen), 0);
    EXPECT_EQ(ilen, static_cast<int16_t>(sizeof optie));
    EXPECT_EQ(std::memcmp(ieback, optie, sizeof optie), 0);
    struct ieee80211req_sta_txpow tp {};
    std::memcpy(tp.it_macaddr, kStaMac, 6);
    tp.it_txpow = 17;
    EXPECT_EQ(set(sock, "wsim0", IEEE80211_IOC_STA_TXPOW, 0, &tp, sizeof tp), 0);
    // Cleared before the read, so the 17 checked below must come from the reply. The address stays
    // in the record to choose the station.
    tp.it_txpow = 0;
    int16_t tlen = sizeof tp;
    ASSERT_EQ(get(sock, "wsim0", IEEE80211_IOC_STA_TXPOW, nullptr, &tp, &tlen), 0);
    EXPECT_EQ(tp.it_txpow, 17);
    // The access point sends the station away (the station counts the deauthentication), and
    // the station joins again.
    auto deauths = [&] {
        uint32_t st[IEEE80211_IOC_STATS_LEN / 4] = {};
        struct ifreq q = named<struct ifreq>("wsim1");
        uint32_t n = sizeof st;
        std::memcpy(reinterpret_cast<uint8_t *>(&q) + 20, &n, 4);
        struct clib_embed em = {16, st, sizeof st};
        return clib_ioctl_embedded(sock, SIOCG80211STATS, &q, sizeof q, &em, 1) == 0 ? st[31] : ~0u;
    };
    // The counter keeps running through the suite, and earlier tests may have raised it, so the
    // check compares with a value taken just before the request.
    uint32_t before = deauths();
    struct ieee80211req_mlme m {};
    m.im_op = IEEE80211_MLME_DEAUTH;
    m.im_reason = 3;
    // The broadcast address sends away whichever stations are associated, here the one.
    std::memset(m.im_macaddr, 0xff, 6);
    ASSERT_EQ(set(sock, "wsim0", IEEE80211_IOC_MLME, 0, &m, sizeof m), 0);
    bool counted = false;
    for (int i = 0; i < 300 && !counted; i++) {
        // Compares for exactly one more, as the single request should produce one. The frame
        // crosses the simulated medium in its own time, hence up to 300 polls of 100 ms.
        counted = deauths() == before + 1;
        if (!counted)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(counted) << "the station heard one deauthentication";
    // Shows that a deauthentication does not keep the station out, and leaves the two radios
    // joined for what follows.
    EXPECT_TRUE(joined()) << "the station joins again\n" << mgr->log_text();
}

TEST_F(RadioIoctls, IfconfigWirelessWords)
{
    auto out = ifconfig(0, {"wsim1"});
    EXPECT_EQ(out.exit_code(), 0) << out.describe();
    EXPECT_NE(out.out.find("ssid \"wt\" channel 6 bssid 02:00:00:00:0a:01"), std::string::npos) << out.out;
    out = ifconfig(0, {"wsim1", "list", "scan"});
    EXPECT_EQ(out.exit_code(), 0) << out.describe();
    EXPECT_NE(out.out.find("02:00:00:00:0a:01"), std::string::npos) << out.out;
    // Run as the other user to show that the station list needs no privilege, even through the
    // tool.
    out = ifconfig(kOther, {"wsim0", "list", "sta"});
    EXPECT_EQ(out.exit_code(), 0) << out.describe();
    EXPECT_NE(out.out.find("02:00:00:00:05:01"), std::string::npos) << out.out;
    // Expected exit statuses for the two users. 0 is success and 1 a failed request, so valid
    // words give 0 for root and 1 for the other user. 2 is the same for both, because the words
    // themselves are wrong, such as an SSID of 33 characters.
    struct row {
        std::vector<std::string> words;
        int as_root, as_other;
    } rows[] = {
        {{"wsim0", "ssid", "wt"}, 0, 1},
        {{"wsim0", "channel", "6"}, 0, 1},
        {{"wsim0", "channel", "15"}, 1, 1},
        {{"wsim0", "nwkey", "0x0102"}, 1, 1},
        {{"wsim0", "-nwkey"}, 0, 1},
        {{"wsim1", "mediaopt", "bogus"}, 2, 2},
        {{"wsim0", "ssid", std::string(33, 'x')}, 2, 2},
    };
    // The settings that succeed repeat the values already in force, so the access point is still
    // "wt" on channel 6 with privacy off after the loop.
    for (const auto &r : rows) {
        auto a = ifconfig(0, r.words);
        EXPECT_EQ(a.exit_code(), r.as_root) << a.describe();
        auto b = ifconfig(kOther, r.words);
        EXPECT_EQ(b.exit_code(), r.as_other) << b.describe();
    }
    // Even an unchanged setting may restart the access point, so the station gets time to come
    // back.
    EXPECT_TRUE(joined());
}

TEST_F(RadioIoctls, SysctlTreeAndTheNodeListing)
{
    // Inactivity settings are seconds outside and 15-second units inside.
    struct row {
        const char *value, *back;
    } rows[] = {{"300", "300"}, {"29", "15"}, {"14", "0"}, {"0", "0"}, {"180", "180"}};
    for (const auto &r : rows) {
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root->path()};
        opt.merge_stderr = true;
        std::string tool = korvan_test::build_path("tools/sysctl/sysctl");
        auto set = korvan_test::run_child({tool, std::string("net.link.ieee80211.vap1.inact_auth=") + r.value}, opt);
        ASSERT_EQ(set.exit_code(), 0) << set.describe();
        // With -n the tool prints the value without its name, so the output is the number and a
        // newline.
        auto get = korvan_test::run_child({tool, "-n", "net.link.ieee80211.vap1.inact_auth"}, opt);
        EXPECT_EQ(get.out, std::string(r.back) + "\n") << r.value;
    }
    auto all = korvan_test::run_child({korvan_test::build_path("tools/sysctl/sysctl"), "net.link.ieee80211"},
                                      {{"KORVAN_ROOT=" + root->path()}, true});
    EXPECT_NE(all.out.find("net.link.ieee80211.vap0.parent = wsim0"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("net.link.ieee80211.vap1.parent = wsim1"), std::string::npos) << all.out;
    // The node listing of every instance: records of the requested size. The access point's
    // address is a BSS node twice: the access point's own, in its station table (0x3), and the
    // station's, which is also its scan entry, listed once (0x5).
    int top = child_number({4, 18}, "ieee80211");
    ASSERT_GE(top, 0);
    int nodes = child_number({4, 18, top}, "nodes");
    ASSERT_GE(nodes, 0);
    // Both sizes hold the fields read below, which end at byte 30 with the two-letter SSID. The
    // shorter records have to be cut cleanly and still follow each other at the requested
    // distance.
    for (int recsize : {64, 108}) {
        int name[] = {4, 18, top, nodes, 0, 0, 0, 0, recsize, 100};
        // Room for 32 records of the larger size, 3456 bytes, or 54 of the smaller.
        std::vector<uint8_t> buf(32 * 108, 0xee);
        size_t len = buf.size();
        ASSERT_EQ(clib_sysctl(name, 10, buf.data(), &len, nullptr, 0), 0) << std::strerror(errno);
        // A remainder would mean that a record was cut short or that the reply used another record
        // size than the one asked for.
        ASSERT_EQ(len % static_cast<size_t>(recsize), 0u);
        std::vector<uint32_t> ap_flags;
        for (size_t off = 0; off + static_cast<size_t>(recsize) <= len; off += static_cast<size_t>(recsize)) {
            const uint8_t *rec = buf.data() + off;
            if (std::memcmp(rec + 2, kApMac, 6) != 0)
                continue;
            uint32_t flags;
            std::memcpy(&flags, rec + 16, 4);
            if (!(flags & 0x1))
                continue;   // a scan entry of its own address: the access point's first BSS node
            ap_flags.push_back(flags);
            // A 16-bit number with its low byte first; the shift binds tighter than the or.
            EXPECT_EQ(rec[24] | rec[25] << 8, 6) << "channel";
            // Byte 27 is the length of the SSID and its text starts at byte 28, without a
            // terminator.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec) + 28, rec[27]), "wt");
        }
        // Sorted because the order of the records in the listing is not part of what is checked.
        std::sort(ap_flags.begin(), ap_flags.end());
        EXPECT_EQ(ap_flags, (std::vector<uint32_t>{0x3, 0x5})) << "record size " << recsize;
    }
}

}  // namespace
