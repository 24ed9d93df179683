// Test support of the bridge tests in a running stack: a bridge made through its cloner and
// driven through its control table, fake members, what each member sent, frames delivered
// locally on a member, and frames and BPDUs to inject.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fake_if.h"
#include "stack_child.h"
#include "sys/bridge/bpdu_wire.h"
#include "sys/bridge/bridge.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/lwp.h"
#include "sys/kern/quiesce.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/pfil.h"

namespace bridge_test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using korvan_test::fake_if;

inline void run(const std::vector<std::string> &args, const std::function<void()> &scenario, int timeout_s = 150)
{
    int status = stack_test::run_stack(args, scenario, timeout_s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

inline Mac mac(uint8_t last, uint8_t first = 0x02) { return {first, 0x00, 0x00, 0x00, 0x00, last}; }

inline Bytes frame(const Mac &dst, const Mac &src, uint16_t type, size_t payload = 46)
{
    Bytes f(14 + payload);
    std::memcpy(f.data(), dst.data(), 6);
    std::memcpy(f.data() + 6, src.data(), 6);
    f[12] = static_cast<uint8_t>(type >> 8);
    f[13] = static_cast<uint8_t>(type);
    for (size_t i = 0; i < payload; i++)
        f[14 + i] = static_cast<uint8_t>(i);
    return f;
}

// Stack context: makes bridgeN through the cloner, up and running.
inline struct bridge_softc *make_bridge(const char *name = "bridge0")
{
    EXPECT_EQ(if_clone_create(name), 0);
    struct ifnet *ifp = ifunit(name);
    if (ifp == nullptr)
        return nullptr;
    ifp->if_flags |= IFF_UP;
    bridge_init(ifp);
    return static_cast<struct bridge_softc *>(ifp->if_softc);
}

inline void destroy_bridge(const char *name = "bridge0")
{
    quiesce_all();
    EXPECT_EQ(if_clone_destroy(name), 0);
    unquiesce_all();
}

// Control requests with the stack's own privileges (the proc holds them as NOCRED), the
// argument record in place.
inline int control(struct bridge_softc *sc, uint32_t cmd, uint32_t len, void *arg, bool get)
{
    struct lwp *l = curlwp;
    kauth_cred_t saved = l != nullptr ? l->l_cred : nullptr;
    if (l != nullptr)
        l->l_cred = NOCRED;
    int err = bridge_control(sc, cmd, len, arg, get);
    if (l != nullptr)
        l->l_cred = saved;
    return err;
}

template <class T>
int ctl(struct bridge_softc *sc, uint32_t cmd, T *arg, bool get)
{
    return control(sc, cmd, sizeof *arg, arg, get);
}

inline struct bridge_member_req member_req(const std::string &name, uint32_t flags = 0)
{
    struct bridge_member_req r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifbr_ifsname, name.data(), name.size());
    r.ifbr_ifsflags = flags;
    return r;
}

inline int add(struct bridge_softc *sc, const std::string &name)
{
    auto r = member_req(name);
    return ctl(sc, BRCMD_ADD, &r, false);
}

inline int del(struct bridge_softc *sc, const std::string &name)
{
    auto r = member_req(name);
    return ctl(sc, BRCMD_DEL, &r, false);
}

inline int set_flags(struct bridge_softc *sc, const std::string &name, uint32_t flags)
{
    auto r = member_req(name, flags);
    return ctl(sc, BRCMD_SIFFLAGS, &r, false);
}

inline struct bridge_member_req member_info(struct bridge_softc *sc, const std::string &name)
{
    auto r = member_req(name);
    EXPECT_EQ(ctl(sc, BRCMD_GIFFLAGS, &r, true), 0) << name;
    return r;
}

inline int param(struct bridge_softc *sc, uint32_t cmd, uint32_t v)
{
    struct bridge_param p;
    std::memset(&p, 0, sizeof p);
    p.ifbrp_csize = v;
    return ctl(sc, cmd, &p, false);
}

inline int seconds(struct bridge_softc *sc, uint32_t cmd, uint8_t v)
{
    struct bridge_param p;
    std::memset(&p, 0, sizeof p);
    p.ifbrp_seconds = v;
    return ctl(sc, cmd, &p, false);
}

inline int static_addr(struct bridge_softc *sc, const std::string &member, const Mac &a)
{
    struct bridge_addr_req r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.ifba_ifsname, member.data(), member.size());
    r.ifba_flags = IFBAF_STATIC;
    std::memcpy(r.ifba_dst, a.data(), 6);
    return ctl(sc, BRCMD_SADDR, &r, false);
}

// The shared entry of an address (stack context), or null.
inline struct bridge_rtnode *entry(struct bridge_softc *sc, const Mac &a) { return bridge_rtnode_lookup(sc, a.data()); }

// The interface name behind an address, "" when unknown (runs in stack context).
inline std::string where(const Mac &a, const char *bridge = "bridge0")
{
    std::string out;
    stack_test::in_stack([&] {
        struct ifnet *ifp = ifunit(bridge);
        if (ifp == nullptr)
            return;
        struct bridge_rtnode *brt = entry(static_cast<struct bridge_softc *>(ifp->if_softc), a);
        if (brt != nullptr)
            out = brt->brt_ifp->if_xname;
    });
    return out;
}

// Waits until the stack context has served the learn requests that put `a` behind `member`.
inline bool learned(const Mac &a, const std::string &member)
{
    return stack_test::eventually([&] { return where(a) == member; }, 20);
}

// Frames delivered locally (past the bridge) on the interfaces a hook was put on.
struct local_log {
    std::mutex m;
    std::vector<std::pair<std::string, Bytes>> frames;
    static int hook(void *arg, struct mbuf **mp, struct ifnet *ifp, int)
    {
        auto *self = static_cast<local_log *>(arg);
        Bytes f(static_cast<size_t>((*mp)->m_pkthdr.len));
        m_copydata(*mp, 0, static_cast<int>(f.size()), f.data());
        {
            std::lock_guard<std::mutex> g(self->m);
            self->frames.emplace_back(ifp->if_xname, std::move(f));
        }
        m_freem(*mp);
        *mp = nullptr;
        return 0;
    }
    void watch(fake_if *f) { EXPECT_EQ(pfil_add_hook(hook, this, PFIL_IN, &f->ifp()->if_pfil), 0); }
    void unwatch(fake_if *f) { pfil_remove_hook(hook, this, PFIL_IN, &f->ifp()->if_pfil); }
    std::vector<std::pair<std::string, Bytes>> take()
    {
        std::lock_guard<std::mutex> g(m);
        auto out = std::move(frames);
        frames.clear();
        return out;
    }
};

// A configuration BPDU frame (60 bytes with its padding).
inline Bytes config_bpdu(const Mac &src, uint64_t root, uint32_t cost, uint64_t bridge, uint16_t port, uint16_t age,
                         uint16_t max_age, uint16_t hello, uint16_t fwd, uint8_t flags = 0)
{
    Bytes f(BPDU_MIN_FRAME_LEN, 0);
    struct bpdu_config c = {root, cost, bridge, port, age, max_age, hello, fwd, flags};
    bpdu_config_write(f.data(), src.data(), &c);
    return f;
}

// The configuration BPDUs among frames, parsed.
inline std::vector<struct bpdu_config> configs_in(const std::vector<Bytes> &frames)
{
    std::vector<struct bpdu_config> out;
    for (const Bytes &f : frames) {
        if (f.size() < BPDU_CONFIG_FRAME_LEN || !bpdu_is_group_addr(f.data()))
            continue;
        if (bpdu_classify(f.data() + BPDU_ETHER_HDR_LEN, f.size() - BPDU_ETHER_HDR_LEN) != BPDU_TYPE_CONFIG)
            continue;
        struct bpdu_config c;
        bpdu_config_read(f.data() + BPDU_ETHER_HDR_LEN, &c);
        out.push_back(c);
    }
    return out;
}

}  // namespace bridge_test
