// Radix trees: a randomized differential test against a plain list of prefixes scanned for the
// longest match (IPv4 and IPv6 keys, host and network routes, lookups with an interface
// filter), with the tree's consistency walk after each batch; the chain and annotation cases
// routing relies on; non-contiguous masks; keys whose length byte lies about their buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "mem_env.h"
#include "sys/mem/malloc.h"
#include "sys/route/radix.h"

namespace {

// A route of the test: the node pair first (as in a route entry), its key and mask, and an
// interface tag the filter looks at.
struct Leaf {
    struct radix_node nodes[2];
    uint8_t key[32];
    uint8_t mask[32];
    int plen;      // prefix length; -1 for a host route (no mask)
    int ifidx;
};

struct Family {
    int af;
    int salen;       // socket-address length
    int addr_off;    // where the address bytes start
    int addr_len;
    int bit_off() const { return addr_off * 8; }
};
constexpr Family INET{2, 16, 4, 4};
constexpr Family INET6{24, 28, 8, 16};

int filter_ifidx(struct radix_node *rn, void *hint)
{
    return reinterpret_cast<Leaf *>(rn)->ifidx == *static_cast<int *>(hint);
}

// The tables of one test; they must be empty when it ends (annotations would leak otherwise).
struct Heads {
    memtest::ThreadRecord thread;
    std::vector<struct radix_head *> made;
    Heads() { rn_init_keylen(60); }
    ~Heads()
    {
        for (struct radix_head *h : made)
            free_bsd(h, M_RTABLE);
    }
    struct radix_head *make(const Family &f)
    {
        void *h = nullptr;
        EXPECT_EQ(rn_inithead(&h, f.bit_off()), 1);
        auto *rnh = static_cast<struct radix_head *>(h);
        rnh->rnh_match_hint = filter_ifidx;
        made.push_back(rnh);
        return rnh;
    }
};

void make_key(const Family &f, const uint8_t *addr, uint8_t *out)
{
    std::memset(out, 0, 32);
    out[0] = static_cast<uint8_t>(f.salen);
    out[1] = static_cast<uint8_t>(f.af);
    std::memcpy(out + f.addr_off, addr, static_cast<size_t>(f.addr_len));
}

void make_mask(const Family &f, int plen, uint8_t *out)
{
    std::memset(out, 0, 32);
    out[0] = static_cast<uint8_t>(f.salen);
    out[1] = static_cast<uint8_t>(f.af);
    for (int i = 0; i < plen; i++)
        out[f.addr_off + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
}

bool covers(const Family &f, const Leaf &l, const uint8_t *key)
{
    if (l.plen < 0)
        return std::memcmp(l.key + f.addr_off, key + f.addr_off, static_cast<size_t>(f.addr_len)) == 0;
    for (int i = 0; i < f.addr_len; i++)
        if ((key[f.addr_off + i] & l.mask[f.addr_off + i]) != l.key[f.addr_off + i])
            return false;
    return true;
}

// The plain reference: the longest covering prefix (a host route above a full-length mask),
// among routes through ifidx when a hint is given.
const Leaf *reference_match(const Family &f, const std::vector<std::unique_ptr<Leaf>> &routes, const uint8_t *key,
                            const int *hint)
{
    const Leaf *best = nullptr;
    auto rank = [&](const Leaf *l) { return l->plen < 0 ? f.addr_len * 8 + 1 : l->plen; };
    for (auto &l : routes) {
        if (hint != nullptr && l->ifidx != *hint)
            continue;
        if (covers(f, *l, key) && (best == nullptr || rank(l.get()) > rank(best)))
            best = l.get();
    }
    return best;
}

int count_leaf(struct radix_node *, void *arg)
{
    ++*static_cast<int *>(arg);
    return 0;
}

int walk_count(struct radix_head *h)
{
    int n = 0;
    rn_walktree(h, count_leaf, &n);
    return n;
}

// Addresses drawn near a few bases, so that prefixes nest and collide often.
struct AddrGen {
    const Family &f;
    std::mt19937 &rng;
    std::vector<std::vector<uint8_t>> bases;
    AddrGen(const Family &fam, std::mt19937 &r) : f(fam), rng(r)
    {
        for (int i = 0; i < 6; i++) {
            std::vector<uint8_t> b(static_cast<size_t>(f.addr_len));
            for (auto &c : b)
                c = static_cast<uint8_t>(rng());
            bases.push_back(b);
        }
    }
    std::vector<uint8_t> next()
    {
        std::vector<uint8_t> a = bases[rng() % bases.size()];
        // Keep a random-length prefix of the base, randomise the rest.
        int keep = static_cast<int>(rng() % static_cast<unsigned>(f.addr_len * 8 + 1));
        for (int i = keep; i < f.addr_len * 8; i++) {
            uint8_t bit = static_cast<uint8_t>(0x80 >> (i % 8));
            if (rng() & 1)
                a[i / 8] ^= bit;
        }
        return a;
    }
};

void run_differential(const Family &f, uint32_t seed, int steps)
{
    Heads heads;
    struct radix_head *h = heads.make(f);
    std::mt19937 rng(seed);
    AddrGen gen(f, rng);
    std::vector<std::unique_ptr<Leaf>> routes;
    int max_plen = f.addr_len * 8;
    for (int step = 1; step <= steps; step++) {
        unsigned op = rng() % 20;
        if (op < 7 || routes.empty()) {
            auto l = std::make_unique<Leaf>();
            std::memset(l.get(), 0, sizeof(Leaf));
            l->plen = rng() % 10 == 0 ? -1 : static_cast<int>(rng() % static_cast<unsigned>(max_plen + 1));
            l->ifidx = static_cast<int>(rng() % 3);
            std::vector<uint8_t> a = gen.next();
            make_mask(f, l->plen < 0 ? max_plen : l->plen, l->mask);
            for (int i = 0; i < f.addr_len; i++)
                a[static_cast<size_t>(i)] &= l->mask[f.addr_off + i];
            make_key(f, a.data(), l->key);
            bool exists = std::any_of(routes.begin(), routes.end(), [&](auto &r) {
                return r->plen == l->plen && std::memcmp(r->key, l->key, 32) == 0;
            });
            struct radix_node *rn = rn_addroute(l->key, l->plen < 0 ? nullptr : l->mask, h, l->nodes);
            ASSERT_EQ(rn != nullptr, !exists) << "add, step " << step;
            if (rn != nullptr) {
                ASSERT_EQ(rn, l->nodes);
                routes.push_back(std::move(l));
            }
        } else if (op < 13) {
            size_t i = rng() % routes.size();
            Leaf *l = routes[i].get();
            // Now and then the wrong mask first: nothing goes.
            if (rng() % 4 == 0 && l->plen >= 0) {
                uint8_t other[32];
                make_mask(f, (l->plen + 1) % (max_plen + 1), other);
                bool other_exists = std::any_of(routes.begin(), routes.end(), [&](auto &r) {
                    return r->plen == (l->plen + 1) % (max_plen + 1) && std::memcmp(r->key, l->key, 32) == 0;
                });
                if (!other_exists) {
                    ASSERT_EQ(rn_delete(l->key, other, h), nullptr) << "wrong-mask delete, step " << step;
                }
            }
            // A host route goes without a mask: it heads its key's chain.
            struct radix_node *rn = rn_delete(l->key, l->plen < 0 ? nullptr : l->mask, h);
            ASSERT_EQ(rn, l->nodes) << "delete, step " << step;
            ASSERT_EQ(l->nodes[0].rn_flags & RNF_ACTIVE, 0);
            routes.erase(routes.begin() + static_cast<long>(i));
        } else {
            std::vector<uint8_t> a = gen.next();
            uint8_t key[32];
            make_key(f, a.data(), key);
            int hint = static_cast<int>(rng() % 3);
            bool hinted = op >= 18;
            const Leaf *want = reference_match(f, routes, key, hinted ? &hint : nullptr);
            struct radix_node *rn = rn_match(key, h, hinted ? &hint : nullptr);
            if (rn != nullptr && (rn->rn_flags & RNF_ROOT))
                rn = nullptr;
            ASSERT_EQ(reinterpret_cast<const Leaf *>(rn), want)
                << (hinted ? "hinted " : "") << "match, step " << step << " want plen "
                << (want ? want->plen : -2) << " got plen " << (rn ? reinterpret_cast<Leaf *>(rn)->plen : -2);
        }
        if (step % 256 == 0 || step == steps) {
            const char *fault = rn_check_tree(h);
            ASSERT_EQ(fault, nullptr) << fault << " after step " << step;
            ASSERT_EQ(walk_count(h), static_cast<int>(routes.size())) << "after step " << step;
        }
    }
    // Emptied, the tree is its three roots again.
    while (!routes.empty()) {
        Leaf *l = routes.back().get();
        ASSERT_EQ(rn_delete(l->key, l->plen < 0 ? nullptr : l->mask, h), l->nodes);
        routes.pop_back();
    }
    ASSERT_EQ(rn_check_tree(h), nullptr);
    EXPECT_EQ(h->rnh_treetop->rn_left, &h->rnh_nodes[0]);
    EXPECT_EQ(h->rnh_treetop->rn_right, &h->rnh_nodes[2]);
    EXPECT_EQ(h->rnh_treetop->rn_mklist, nullptr);
}

TEST(RadixDifferential, Ipv4AgainstPrefixList) { run_differential(INET, 4711, 100000); }
TEST(RadixDifferential, Ipv6AgainstPrefixList) { run_differential(INET6, 1729, 100000); }

// The same with the lookup index from the first internal node on (the default threshold
// gives it to the tables above only once they have grown), so that every change of a small
// tree goes through the index too; the consistency walk compares it with the tree.
class RadixIndexed : public ::testing::Test {
protected:
    void SetUp() override { rn_index_min_nodes = 0; }
    void TearDown() override { rn_index_min_nodes = saved; }
    int saved = rn_index_min_nodes;
};
TEST_F(RadixIndexed, Ipv4AgainstPrefixList) { run_differential(INET, 8191, 100000); }
TEST_F(RadixIndexed, Ipv6AgainstPrefixList) { run_differential(INET6, 131071, 100000); }

// Hand-made routes in one IPv4 table.
class RadixTable : public ::testing::Test {
protected:
    Heads heads;
    struct radix_head *h = heads.make(INET);
    std::vector<std::unique_ptr<Leaf>> leaves;

    Leaf *route(const char *dotted, int plen, int ifidx = 0)
    {
        auto l = std::make_unique<Leaf>();
        std::memset(l.get(), 0, sizeof(Leaf));
        uint8_t a[4];
        parse(dotted, a);
        make_mask(INET, plen < 0 ? 32 : plen, l->mask);
        for (int i = 0; i < 4; i++)
            a[i] &= l->mask[4 + i];
        make_key(INET, a, l->key);
        l->plen = plen;
        l->ifidx = ifidx;
        leaves.push_back(std::move(l));
        return leaves.back().get();
    }
    struct radix_node *add(Leaf *l) { return rn_addroute(l->key, l->plen < 0 ? nullptr : l->mask, h, l->nodes); }
    static void parse(const char *dotted, uint8_t *a)
    {
        unsigned b[4] = {};
        ASSERT_EQ(std::sscanf(dotted, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]), 4);
        for (int i = 0; i < 4; i++)
            a[i] = static_cast<uint8_t>(b[i]);
    }
    Leaf *match(const char *dotted, int *hint = nullptr)
    {
        uint8_t a[4], key[32];
        parse(dotted, a);
        make_key(INET, a, key);
        struct radix_node *rn = rn_match(key, h, hint);
        return rn == nullptr || (rn->rn_flags & RNF_ROOT) ? nullptr : reinterpret_cast<Leaf *>(rn);
    }
    void TearDown() override
    {
        EXPECT_EQ(rn_check_tree(h), nullptr);
        for (auto &l : leaves) {
            if (l->nodes[0].rn_flags & RNF_ACTIVE) {
                EXPECT_EQ(rn_delete(l->key, l->plen < 0 ? nullptr : l->mask, h), l->nodes);
            }
        }
        EXPECT_EQ(walk_count(h), 0);
    }
};

TEST_F(RadixTable, ChainOfOneKeyIsMostSpecificFirst)
{
    Leaf *n8 = route("10.0.0.0", 8), *n16 = route("10.0.0.0", 16), *host = route("10.0.0.0", -1);
    ASSERT_EQ(add(n8), n8->nodes);
    ASSERT_EQ(add(n16), n16->nodes);
    EXPECT_EQ(match("10.0.5.5"), n16);
    EXPECT_EQ(match("10.1.5.5"), n8);
    Leaf *again = route("10.0.0.0", 16);
    EXPECT_EQ(add(again), nullptr) << "same key and mask twice";
    ASSERT_EQ(add(host), host->nodes);
    EXPECT_EQ(match("10.0.0.0"), host);
    EXPECT_EQ(match("10.0.0.1"), n16);
    // Order: host, /16, /8.
    struct radix_node *lead = rn_search(host->key, h->rnh_treetop);
    ASSERT_EQ(lead, host->nodes);
    EXPECT_EQ(lead->rn_dupedkey, n16->nodes);
    EXPECT_EQ(lead->rn_dupedkey->rn_dupedkey, n8->nodes);
    EXPECT_EQ(rn_lookup(n8->key, n8->mask, h), n8->nodes);
    EXPECT_EQ(rn_lookup(n16->key, n16->mask, h), n16->nodes);
}

TEST_F(RadixTable, DeleteNeedsTheRightMaskAndSparesRoots)
{
    Leaf *n16 = route("198.51.0.0", 16);
    ASSERT_NE(add(n16), nullptr);
    uint8_t m24[32];
    make_mask(INET, 24, m24);
    EXPECT_EQ(rn_delete(n16->key, m24, h), nullptr);
    uint8_t m12[32];
    make_mask(INET, 12, m12);
    EXPECT_EQ(rn_delete(n16->key, m12, h), nullptr) << "a mask no table knows";
    EXPECT_EQ(rn_delete(rn_zeros, nullptr, h), nullptr) << "the left root leaf";
    EXPECT_EQ(rn_delete(h->rnh_nodes[2].rn_key, nullptr, h), nullptr) << "the right root leaf";
    EXPECT_EQ(rn_delete(n16->key, n16->mask, h), n16->nodes);
    EXPECT_EQ(match("198.51.1.1"), nullptr);
}

TEST_F(RadixTable, DefaultRouteHangsOnTheZeroLeaf)
{
    Leaf *def = route("0.0.0.0", 0), *net = route("203.0.113.0", 24);
    ASSERT_NE(add(def), nullptr);
    ASSERT_NE(add(net), nullptr);
    EXPECT_EQ(match("203.0.113.9"), net);
    EXPECT_EQ(match("192.0.2.1"), def);
    EXPECT_EQ(match("0.0.0.0"), def);
    EXPECT_EQ(rn_lookup(def->key, def->mask, h), def->nodes);
    EXPECT_EQ(rn_delete(def->key, def->mask, h), def->nodes);
    EXPECT_EQ(match("192.0.2.1"), nullptr);
}

TEST_F(RadixTable, FilterSkipsMoreSpecificRoutesOfOtherInterfaces)
{
    Leaf *via1 = route("198.51.100.0", 22, 1), *via2 = route("198.51.100.0", 24, 2),
         *via2host = route("198.51.100.7", -1, 2), *def1 = route("0.0.0.0", 0, 1);
    for (Leaf *l : {via1, via2, via2host, def1})
        ASSERT_NE(add(l), nullptr);
    int one = 1, two = 2, three = 3;
    EXPECT_EQ(match("198.51.100.7"), via2host);
    EXPECT_EQ(match("198.51.100.7", &one), via1);
    EXPECT_EQ(match("198.51.100.7", &two), via2host);
    EXPECT_EQ(match("198.51.100.8", &two), via2);
    EXPECT_EQ(match("198.51.103.8", &two), nullptr);
    EXPECT_EQ(match("203.0.113.1", &one), def1);
    EXPECT_EQ(match("203.0.113.1", &three), nullptr);
}

int delete_visited(struct radix_node *rn, void *arg)
{
    auto *ctx = static_cast<std::pair<struct radix_head *, std::vector<Leaf *> *> *>(arg);
    auto *l = reinterpret_cast<Leaf *>(rn);
    ctx->second->push_back(l);
    EXPECT_EQ(rn_delete(l->key, l->plen < 0 ? nullptr : l->mask, ctx->first), rn);
    return 0;
}

TEST_F(RadixTable, WalkWhoseCallbackDeletesEachLeafVisitsAllOnce)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
        char text[32];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(10 + rng() % 3), unsigned(rng() % 4),
                      unsigned(rng() % 256), unsigned(rng() % 256));
        int plen = rng() % 5 == 0 ? -1 : static_cast<int>(8 + rng() % 25);
        Leaf *l = route(text, plen);
        if (add(l) == nullptr)
            leaves.pop_back();
    }
    std::vector<Leaf *> seen;
    std::pair<struct radix_head *, std::vector<Leaf *> *> ctx{h, &seen};
    EXPECT_EQ(rn_walktree(h, delete_visited, &ctx), 0);
    EXPECT_EQ(seen.size(), leaves.size());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(walk_count(h), 0);
}

TEST_F(RadixTable, EqualMasksAreOnePointerAcrossTables)
{
    struct radix_head *other = heads.make(INET);
    Leaf *a = route("198.51.0.0", 16), *b = route("203.0.0.0", 16);
    ASSERT_NE(add(a), nullptr);
    ASSERT_NE(rn_addroute(b->key, b->mask, other, b->nodes), nullptr);
    EXPECT_NE(a->nodes[0].rn_mask, nullptr);
    EXPECT_EQ(a->nodes[0].rn_mask, b->nodes[0].rn_mask);
    EXPECT_EQ(rn_addmask(a->mask, 1, 4)->rn_key, a->nodes[0].rn_mask);
    EXPECT_EQ(rn_delete(b->key, b->mask, other), b->nodes);
}

// A mask lives while something holds it: each leaf that carries it until the owner of the
// leaf lets go of it, whatever else named it on the way (a failed add, a lookup); the last to
// let go takes it out of the mask tree and frees it (AddressSanitizer sees a use after that).
TEST_F(RadixTable, MasksGoWhenNothingHoldsThem)
{
    const int start = rn_masks_held;
    auto with_mask = [&](const char *addr, const uint8_t (&m)[4]) {
        Leaf *l = route(addr, 32);
        for (int i = 0; i < 4; i++) {
            l->mask[4 + i] = m[i];
            l->key[4 + i] &= m[i];
        }
        return l;
    };
    const uint8_t odd[4] = {0xff, 0x0f, 0x00, 0x81};
    Leaf *a = with_mask("10.15.0.129", odd), *b = with_mask("11.15.0.129", odd);
    ASSERT_EQ(add(a), a->nodes);
    EXPECT_EQ(rn_masks_held, start + 1);
    ASSERT_EQ(add(b), b->nodes);
    EXPECT_EQ(rn_masks_held, start + 1) << "one canonical copy";
    Leaf *again = with_mask("10.15.0.129", odd);
    EXPECT_EQ(add(again), nullptr) << "the same key and mask twice";
    EXPECT_EQ(again->nodes[0].rn_mask, nullptr) << "a refused pair holds no mask";
    EXPECT_EQ(rn_lookup(a->key, a->mask, h), a->nodes);
    const char *canonical = a->nodes[0].rn_mask;
    ASSERT_EQ(rn_delete(a->key, a->mask, h), a->nodes);
    ASSERT_EQ(rn_delete(b->key, b->mask, h), b->nodes);
    EXPECT_EQ(rn_masks_held, start + 1) << "the deleted leaves still hold it";
    EXPECT_EQ(uint8_t(canonical[4]), 0xff) << "readable while held";
    rn_mask_release(a->nodes[0].rn_mask);
    EXPECT_EQ(rn_masks_held, start + 1);
    rn_mask_release(b->nodes[0].rn_mask);
    EXPECT_EQ(rn_masks_held, start) << "the last holder let go";
    EXPECT_EQ(rn_addmask(a->mask, 1, 4), nullptr) << "gone from the mask tree";
    // A mask made for an add that then fails goes at once.
    const uint8_t other[4] = {0xff, 0x0f, 0x00, 0x83};
    Leaf *c = with_mask("12.15.0.131", other), *c2 = with_mask("12.15.0.131", other);
    ASSERT_EQ(add(c), c->nodes);
    EXPECT_EQ(add(c2), nullptr);
    ASSERT_EQ(rn_delete(c->key, c->mask, h), c->nodes);
    rn_mask_release(c->nodes[0].rn_mask);
    EXPECT_EQ(rn_masks_held, start);
    // The tree's own empty mask is never freed.
    const char *empty = rn_addmask(rn_zeros, 0, 4)->rn_key;
    rn_mask_release(empty);
    EXPECT_EQ(rn_addmask(rn_zeros, 1, 4)->rn_key, empty);
}

// Non-contiguous masks: each row a route (address, mask bytes), the lookups that must find it
// or must not.
TEST_F(RadixTable, NonContiguousMasks)
{
    struct Row {
        const char *addr;
        uint8_t mask[4];
        const char *hit;
        const char *miss;
    };
    const Row rows[] = {
        {"10.0.0.1", {0xff, 0x00, 0x00, 0xff}, "10.77.3.1", "10.77.3.2"},
        {"172.0.16.0", {0xff, 0x00, 0xff, 0x00}, "172.9.16.200", "172.9.17.200"},
        {"192.0.0.0", {0xf0, 0xf0, 0x00, 0x00}, "194.1.9.9", "194.31.9.9"},
    };
    std::vector<Leaf *> made;
    for (const Row &r : rows) {
        Leaf *l = route(r.addr, 32);
        for (int i = 0; i < 4; i++) {
            l->mask[4 + i] = r.mask[i];
            l->key[4 + i] &= r.mask[i];
        }
        ASSERT_NE(add(l), nullptr) << r.addr;
        EXPECT_EQ(rn_addmask(l->mask, 1, 4)->rn_flags & RNF_NORMAL, 0) << r.addr;
        made.push_back(l);
    }
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_EQ(match(rows[i].hit), made[i]) << rows[i].hit;
        EXPECT_EQ(match(rows[i].miss), nullptr) << rows[i].miss;
    }
    Leaf *covering = route("10.0.0.0", 8);
    ASSERT_NE(add(covering), nullptr);
    EXPECT_EQ(match("10.77.3.1"), made[0]);
    EXPECT_EQ(match("10.77.3.2"), covering);
    for (Leaf *l : made)
        EXPECT_EQ(rn_delete(l->key, l->mask, h), l->nodes);
    EXPECT_EQ(match("10.77.3.1"), covering);
}

// Keys whose length byte does not fit the family: the tree reads no byte past a key's own
// length (the buffers below end exactly there, so AddressSanitizer would see an overread) and
// compares a lookup key only over its length.
TEST_F(RadixTable, KeyLengthBounds)
{
    Leaf *deep = route("198.51.100.128", 25), *host = route("198.51.100.130", -1);
    ASSERT_NE(add(deep), nullptr);
    ASSERT_NE(add(host), nullptr);
    struct Case {
        int len;
        bool finds_deep;   // the key, cut to len bytes (rest as zeros), still lies in the /25
    };
    const Case cases[] = {{0, false}, {1, false}, {2, false}, {5, false}, {7, false}, {8, true}, {16, true}};
    for (const Case &c : cases) {
        auto buf = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max(c.len, 1)));
        uint8_t full[16] = {16, 2, 0, 0, 198, 51, 100, 129};
        std::memcpy(buf.get(), full, static_cast<size_t>(c.len));
        if (c.len > 0)
            buf[0] = static_cast<uint8_t>(c.len);
        struct radix_node *rn = rn_match(buf.get(), h, nullptr);
        bool got_deep = rn == deep->nodes;
        EXPECT_EQ(got_deep, c.finds_deep) << "length " << c.len;
        EXPECT_EQ(rn_delete(buf.get(), nullptr, h), nullptr) << "length " << c.len;
    }
    // A key claiming more bytes than any table keeps is refused, and reads stop at max_keylen.
    std::vector<uint8_t> longkey(static_cast<size_t>(max_keylen), 0);
    longkey[0] = 255;
    longkey[1] = 2;
    Leaf *l = route("0.0.0.0", -1);
    EXPECT_EQ(rn_addroute(longkey.data(), nullptr, h, l->nodes), nullptr);
    EXPECT_EQ(rn_lookup(longkey.data(), nullptr, h)->rn_flags & RNF_ROOT, RNF_ROOT);
    // A mask longer than its buffer's end is cut the same way.
    std::vector<uint8_t> longmask(static_cast<size_t>(max_keylen), 0xff);
    longmask[0] = 255;
    EXPECT_NE(rn_addmask(longmask.data(), 0, 4), nullptr);
    // A short mask: only its own bytes count.
    uint8_t shortmask[6] = {6, 2, 0, 0, 0xff, 0xff};
    Leaf *n16 = route("198.51.0.0", 16);
    ASSERT_EQ(rn_addroute(n16->key, shortmask, h, n16->nodes), n16->nodes);
    EXPECT_EQ(n16->nodes[0].rn_mask, rn_addmask(n16->mask, 1, 4)->rn_key);
    EXPECT_EQ(match("198.51.7.7"), n16);
}

}  // namespace
