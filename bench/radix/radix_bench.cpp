// Radix tree: 100 000 random IPv4 prefixes (lengths 8 to 32) in one table; best-match lookups
// of random addresses against an exact-match hash lookup of the same addresses in the same run
// (five rounds of each, interleaved; the medians), and the insert and delete rates. Prints
// "key value" lines; the last is the ratio of a tree lookup to a hash lookup.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "sys/kern/thread.h"
#include "sys/kern/work_thread.h"
#include "sys/route/radix.h"

namespace {

constexpr int PREFIXES = 100000;
constexpr int LOOKUPS = 1000000;
constexpr int ROUNDS = 5;

struct Route {
    struct radix_node nodes[2];
    uint8_t key[16];
    uint8_t mask[16];
};

void sin_key(uint8_t *k, uint32_t addr)
{
    std::memset(k, 0, 16);
    k[0] = 16;
    k[1] = 2;
    k[4] = static_cast<uint8_t>(addr >> 24);
    k[5] = static_cast<uint8_t>(addr >> 16);
    k[6] = static_cast<uint8_t>(addr >> 8);
    k[7] = static_cast<uint8_t>(addr);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main()
{
    static struct work_thread wt;
    std::memset(&wt, 0, sizeof wt);
    wt.tidx = -1;
    wt.qidx = -1;
    wt.own_qidx = -1;
    wt.stk_context = 1;
    nw_wtp_self = &wt;

    rn_init_keylen(60);
    void *vh = nullptr;
    rn_inithead(&vh, 32);
    auto *h = static_cast<struct radix_head *>(vh);

    std::mt19937 rng(20);
    std::vector<Route> routes(PREFIXES);
    auto draw = [&](Route &r) {
        int plen = 8 + static_cast<int>(rng() % 25);
        uint32_t m = plen == 32 ? 0xffffffffu : ~(0xffffffffu >> plen);
        uint32_t a = static_cast<uint32_t>(rng()) & m;
        sin_key(r.key, a);
        sin_key(r.mask, m);
        std::memset(r.nodes, 0, sizeof r.nodes);
    };
    // Distinct prefixes: a pair already present is drawn again (outside the timed insert).
    for (Route &r : routes) {
        do
            draw(r);
        while (rn_addroute(r.key, r.mask, h, r.nodes) == nullptr);
    }
    for (Route &r : routes)
        rn_delete(r.key, r.mask, h);
    auto t0 = std::chrono::steady_clock::now();
    int added = 0;
    for (Route &r : routes)
        added += rn_addroute(r.key, r.mask, h, r.nodes) != nullptr;
    double t_add = seconds_since(t0);

    std::vector<uint8_t> keys(static_cast<size_t>(LOOKUPS) * 16);
    std::vector<uint32_t> addrs(LOOKUPS);
    for (int i = 0; i < LOOKUPS; i++) {
        // Half the addresses fall inside a prefix of the table, half anywhere.
        uint32_t a = static_cast<uint32_t>(rng());
        if (i & 1) {
            const Route &r = routes[rng() % routes.size()];
            uint32_t k = (uint32_t(r.key[4]) << 24) | (uint32_t(r.key[5]) << 16) | (uint32_t(r.key[6]) << 8) | r.key[7];
            uint32_t m = (uint32_t(r.mask[4]) << 24) | (uint32_t(r.mask[5]) << 16) | (uint32_t(r.mask[6]) << 8) | r.mask[7];
            a = k | (a & ~m);
        }
        addrs[static_cast<size_t>(i)] = a;
        sin_key(&keys[static_cast<size_t>(i) * 16], a);
    }
    std::unordered_map<uint32_t, const void *> exact;
    exact.reserve(static_cast<size_t>(LOOKUPS));
    for (int i = 0; i < LOOKUPS; i++)
        exact.emplace(addrs[static_cast<size_t>(i)], &addrs[static_cast<size_t>(i)]);

    // Tree and hash lookups interleaved, round after round: the medians of both.
    uintptr_t sink = 0;
    int found = 0;
    std::vector<double> tree_s, hash_s;
    for (int round = 0; round < ROUNDS; round++) {
        found = 0;
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < LOOKUPS; i++) {
            struct radix_node *rn = rn_match(&keys[static_cast<size_t>(i) * 16], h, nullptr);
            if (rn != nullptr && (rn->rn_flags & RNF_ROOT) == 0)
                found++;
            sink += reinterpret_cast<uintptr_t>(rn);
        }
        tree_s.push_back(seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < LOOKUPS; i++) {
            auto it = exact.find(addrs[static_cast<size_t>(i)]);
            sink += reinterpret_cast<uintptr_t>(it->second);
        }
        hash_s.push_back(seconds_since(t0));
    }
    double t_lookup = median(tree_s);
    double t_hash = median(hash_s);

    t0 = std::chrono::steady_clock::now();
    int deleted = 0;
    for (Route &r : routes)
        deleted += r.nodes[0].rn_flags & RNF_ACTIVE ? rn_delete(r.key, r.mask, h) != nullptr : 0;
    double t_del = seconds_since(t0);

    double ns_lookup = t_lookup * 1e9 / LOOKUPS;
    double ns_hash = t_hash * 1e9 / LOOKUPS;
    std::printf("prefixes %d\n", added);
    std::printf("lookups %d\n", LOOKUPS);
    std::printf("rounds %d\n", ROUNDS);
    std::printf("lookups_matched %d\n", found);
    std::printf("insert_per_s %.0f\n", added / t_add);
    std::printf("delete_per_s %.0f\n", deleted / t_del);
    std::printf("lookup_ns %.1f\n", ns_lookup);
    std::printf("hash_lookup_ns %.1f\n", ns_hash);
    std::printf("sink %lu\n", static_cast<unsigned long>(sink & 1));
    std::printf("ratio_lookup_vs_hash %.2f\n", ns_lookup / ns_hash);
    return deleted == added ? 0 : 1;
}
