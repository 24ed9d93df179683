// Model-based test of mbuf chains: a world of random chains (plain, cluster, shared cluster,
// read-only external, malloc'ed, with and without a packet header, mixed lengths) under random
// sequences of chain operations. After every step each chain's bytes equal a flat byte model,
// its header length is right, its structure is sound, no read-only storage changed, storage
// shared with another chain was not written in place (every other chain still equals its model),
// and each reference count equals the number of mbufs that hold the storage.
//
// A fixed seed runs on every build, plus a few random ones printed for reproduction;
// KORVAN_MBUF_SEED=<n> runs exactly that seed instead.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "mem_env.h"

namespace {

using namespace memtest;

// Applies random mbuf operations to chains and the same change to plain byte vectors, then
// compares the two. World keeps a list of entries; do_step picks one, changes chain and model and
// returns an error text, and check_all then examines every entry, because a stray write through
// shared storage shows in a chain the step did not name. In scarce mode scarcity() and plenty()
// take turns, and short_ tells each step whether a failed allocation is acceptable. run_seed
// builds a World, runs it and reports the first error to the test.
constexpr int kSteps = 12000;
// A soft limit: from here on no fresh chains are added and a step frees its chain more often, but
// copies and splits can still go past it.
constexpr size_t kMaxChains = 10;
// A chain whose model is longer than this is freed when a step picks it, which keeps repeated
// growth and concatenation bounded.
constexpr size_t kMaxBytes = 12000;

// An entry owns its chain. When an operation has freed the chain or moved it into another one, the
// entry must be erased without freeing m.
struct Entry {
    struct mbuf *m;
    Bytes model;
    bool hdr;
};

class World {
public:
    // With `scarce`, the pools run out now and then: every operation may then fail, and the
    // checks become what a failure still promises (a chain left sound, or freed when said).
    World(uint64_t seed, bool scarce = false) : rng_(seed), scarce_(scarce) {}
    ~World()
    {
        // The pool limits and cache sizes are global, so they are restored here or later tests
        // would run with the shortage.
        plenty();
        for (Entry &e : e_)
            m_freem(e.m);
    }

    // Runs the steps; returns the first broken property, with the step that broke it.
    std::string run(int steps)
    {
        while (e_.size() < 3)
            add_random_chain();
        for (int step = 0; step < steps; step++) {
            // Cleared so that an error after a step that did nothing is not blamed on the
            // operation before it.
            op_.clear();
            if (scarce_ && chance(20)) {
                if (short_)
                    plenty();
                else
                    scarcity();
            }
            std::string err = do_step();
            // The whole world is checked only if the step itself found nothing, so the message
            // names the earliest broken property.
            if (err.empty())
                err = check_all();
            if (!err.empty()) {
                std::ostringstream s;
                s << "step " << step << " (" << op_ << "): " << err;
                return s.str();
            }
        }
        return {};
    }

private:
    // Every choice in the world draws from this generator, so an added or removed draw changes all
    // later steps of a given seed.
    std::mt19937_64 rng_;
    bool scarce_;
    bool short_ = false;   // the pools are limited to a few more items now
    std::vector<Entry> e_;
    // Kept for the whole run, also after release, because check_all reads the counters and bytes.
    // The destructor frees the chains in its body, before this member goes.
    std::vector<std::unique_ptr<RoStorage>> ro_;
    std::string op_;

    /* Mbufs and clusters only from the pools, each limited to a few more than are out. */
    void scarcity()
    {
        work_thread *wtp = nw_wtp_self;
        // Each round takes an item from the thread's cache and frees it with a null work record,
        // so it does not go back there; otherwise the loop would not end.
        while (wtp->pkt_cache_cnt > 0)
            m_free_wtp(m_getcl_wtp(M_DONTWAIT, MT_DATA, 0, wtp), nullptr);
        while (wtp->mbuf_cache_cnt > 0)
            m_free_wtp(m_get_wtp(M_DONTWAIT, MT_DATA, wtp), nullptr);
        // With both maxima at 0 later frees cannot refill the thread's caches, which would let
        // allocations pass by the pool limits.
        wtp->pkt_cache_max = wtp->mbuf_cache_max = 0;
        pool_cache_invalidate(&mbpool_cache);
        pool_cache_invalidate(&mclpool_cache);
        // Read after the caches are emptied, so idle items do not raise the limit. With 37 mbufs
        // out and a draw of 2 the limit is 39, and two more can be had.
        pool_sethardlimit(&mbpool, (int)mbpool.pr_nout + rnd(0, 4), nullptr, 0);
        pool_sethardlimit(&mclpool, (int)mclpool.pr_nout + rnd(0, 3), nullptr, 0);
        short_ = true;
    }

    void plenty()
    {
        // Returns at once when nothing is limited, so callers need not check first.
        if (!short_)
            return;
        pool_sethardlimit(&mbpool, INT32_MAX, nullptr, 0);
        pool_sethardlimit(&mclpool, nmbclusters, nullptr, 0);
        nw_wtp_self->pkt_cache_max = pkt_cache_max;
        nw_wtp_self->mbuf_cache_max = mbuf_cache_max;
        short_ = false;
    }

    /*
     * After a write that may have stopped part way: bytes outside [off, off+len) are the old ones
     * (zeroes where the chain grew), inside each is old or new. The model then takes the chain's.
     */
    std::string check_partial_write(Entry &e, const Bytes &old, int off, const Bytes &data)
    {
        Bytes now = flatten(e.m);
        size_t end = (size_t)off + data.size();
        // With 100 old bytes and 30 written at 90, end is 120 and the length must lie in 100 to
        // 120. Byte 95 may then be old[95] or data[5], and byte 110 may be 0 or data[20].
        if (now.size() < old.size() || now.size() > std::max(old.size(), end))
            return "length " + std::to_string(now.size()) + " after a failed write";
        for (size_t k = 0; k < now.size(); k++) {
            uint8_t before = k < old.size() ? old[k] : 0;
            bool in = k >= (size_t)off && k < end;
            if (now[k] != before && !(in && now[k] == data[k - (size_t)off]))
                return "byte " + std::to_string(k) + " neither old nor new after a failed write";
        }
        // How far the write got cannot be predicted, so the accepted state becomes the model for
        // the steps that follow.
        e.model = now;
        return {};
    }

    // Both ends are included, and an empty or reversed range gives lo without using a draw.
    int rnd(int lo, int hi) { return hi <= lo ? lo : lo + (int)(rng_() % (uint64_t)(hi - lo + 1)); }
    bool chance(int percent) { return (int)(rng_() % 100) < percent; }

    /* An offset in [0, hi]: often 0 or an mbuf boundary of the chain, where the edge cases are. */
    int pick_off(struct mbuf *m, int hi)
    {
        if (chance(15))
            return 0;
        if (chance(35)) {
            std::vector<int> cuts;
            int pos = 0;
            for (; m; m = m->m_next) {
                pos += m->m_len;
                if (pos <= hi)
                    cuts.push_back(pos);
            }
            if (!cuts.empty()) {
                int cut = cuts[(size_t)rnd(0, (int)cuts.size() - 1)];
                // One byte before, at or after the boundary. For mbufs of 100 and 50 bytes and hi
                // 150 the cut 100 gives 99 to 101, and the cut 150 gives 149 or 150, as 151 is
                // clamped.
                return std::min(hi, std::max(0, cut + rnd(-1, 1)));
            }
        }
        return rnd(0, hi);
    }

    static Bytes sub(const Bytes &b, int off, int len) { return Bytes(b.begin() + off, b.begin() + off + len); }

    void note(const char *name, int i, std::initializer_list<int> args = {})
    {
        std::ostringstream s;
        s << name << " chain " << i;
        for (int a : args)
            s << ' ' << a;
        op_ = s.str();
    }

    PieceSpec random_piece(bool first_hdr)
    {
        PieceSpec p{Piece::Plain, 0, 0};
        switch (rnd(0, 9)) {
        case 0: case 1: case 2:
            p.kind = Piece::Plain;
            // The packet header takes part of the first mbuf's inline space, so a plain first
            // piece is held to MHLEN there.
            p.len = rnd(0, first_hdr ? MHLEN : MLEN);
            break;
        case 3: case 4:
            p.kind = Piece::Cluster;
            // Nearly empty clusters are made on purpose at times, as they leave much room behind
            // the data.
            p.len = chance(30) ? rnd(0, 64) : rnd(0, mclbytes);
            break;
        case 5: case 6:
            p.kind = Piece::SharedCluster;
            p.len = rnd(1, mclbytes);
            break;
        case 7: case 8:
            p.kind = Piece::ReadOnly;
            p.len = rnd(0, 700);
            break;
        default:
            p.kind = Piece::Malloced;
            p.len = rnd(0, 3000);
            break;
        }
        p.lead = chance(40) ? 0 : rnd(0, 64);
        return p;
    }

    void add_random_chain()
    {
        bool hdr = chance(60);
        std::vector<PieceSpec> pieces;
        int n = rnd(1, 5);
        for (int k = 0; k < n; k++)
            pieces.push_back(random_piece(hdr && k == 0));
        std::vector<struct mbuf *> keep;
        struct mbuf *m = build_chain(pieces, hdr, rng_, &ro_, &keep);
        e_.push_back({m, flatten(m), hdr});
        /* The other holders of shared clusters live on as chains of their own. */
        for (struct mbuf *c : keep)
            e_.push_back({c, flatten(c), (c->m_flags & M_PKTHDR) != 0});
    }

    // Does not free the chain. Later entries move down by one, so indexes and references into e_
    // taken before are stale afterwards.
    void erase(size_t i) { e_.erase(e_.begin() + (long)i); }

    static bool all_writable(struct mbuf *m)
    {
        for (; m; m = m->m_next)
            if (!m_writable(m))
                return false;
        return true;
    }

    static bool in_chain(struct mbuf *m, struct mbuf *n)
    {
        for (; m; m = m->m_next)
            if (m == n)
                return true;
        return false;
    }

    // Returns an empty text when chain and model agree or when the drawn operation does not apply
    // to the chain. A null result is an error unless the arguments or a shortage explain it.
    std::string do_step()
    {
        if (e_.empty() || (e_.size() < kMaxChains && chance(4))) {
            op_ = "new chain";
            bool was_short = short_;
            // The new chain is built with full pools, since build_chain is not expected to fail; a
            // shortage then resumes with newly drawn limits.
            plenty();
            add_random_chain();
            if (was_short)
                scarcity();
            return {};
        }
        size_t i = (size_t)rnd(0, (int)e_.size() - 1);
        Entry &e = e_[i];
        if (e.model.size() > kMaxBytes || (e_.size() >= kMaxChains && chance(30)) || chance(3)) {
            note("m_freem", (int)i);
            m_freem(e.m);
            erase(i);
            return {};
        }
        int total = (int)e.model.size();
        // Of the 17 values 0 and 1 both copy, which doubles the weight of copying, and 15 reaches
        // the default, m_getptr.
        switch (rnd(0, 16)) {
        case 0:
        case 1: {
            bool deep = chance(50);
            int off = pick_off(e.m, total);
            int len = chance(25) ? M_COPYALL : rnd(0, total - off);
            note(deep ? "m_dup" : "m_copym", (int)i, {off, len});
            struct mbuf *c = deep ? m_dup(e.m, off, len, M_DONTWAIT) : m_copym(e.m, off, len, M_DONTWAIT);
            // M_COPYALL stands for the rest of the chain, so its wanted length is total - off. A
            // null copy is accepted without a shortage when that length is 0.
            int want = len == M_COPYALL ? total - off : len;
            if (!c) {
                if (want != 0 && !short_)
                    return "copy failed";
                return {};
            }
            if (deep && !all_writable(c))
                return "a deep copy shares storage";
            // A copy gets a packet header only if it starts at offset 0 of a chain that has one.
            bool hdr = off == 0 && e.hdr;
            // The bytes are cut out before push_back may move the vector; after it the reference e
            // must not be used.
            e_.push_back({c, sub(e_[i].model, off, want), hdr});
            return {};
        }
        case 2: {
            if (!e.hdr)
                return {};
            note("m_copypacket", (int)i);
            struct mbuf *c = m_copypacket(e.m, M_DONTWAIT);
            if (!c)
                return short_ ? "" : "m_copypacket failed";
            e_.push_back({c, e.model, true});
            return {};
        }
        case 3: {
            // One time in ten the split point lies past the end, where no tail may come back and
            // the chain must stay as it was.
            int len0 = chance(10) ? total + rnd(1, 10) : pick_off(e.m, total);
            note("m_split", (int)i, {len0});
            struct mbuf *t = m_split(e.m, len0, M_DONTWAIT);
            if (len0 > total)
                return t ? "split past the end gave a tail" : "";
            Bytes tail = sub(e.model, len0, total - len0);
            bool hdr = e.hdr;
            if (!t && short_)
                return {};   // nothing changed
            e.model.resize((size_t)len0);
            if (!t) {
                // Without a shortage, null is right only for an empty tail of a chain without
                // header. With a header even a split at the very end gives a tail, as that carries
                // a header of its own.
                if (hdr || !tail.empty())
                    return "split failed";
                return {};
            }
            e_.push_back({t, tail, hdr});
            return {};
        }
        case 4: {
            // A positive count trims the front and a negative one the back. Of 100 bytes, 30
            // leaves bytes 30 to 99, -30 leaves 0 to 69, and -105 leaves none.
            int req = rnd(-(total + 5), total + 5);
            note("m_adj", (int)i, {req});
            m_adj(e.m, req);
            if (req >= 0)
                e.model.erase(e.model.begin(), e.model.begin() + std::min(req, total));
            else
                e.model.resize((size_t)std::max(0, total + req));
            return {};
        }
        case 5: {
            // m_copyback writes in place, so a chain with shared or read-only storage is left out;
            // the copy-on-write cases cover those.
            if (!all_writable(e.m))
                return {};
            int off = rnd(0, total + 100);
            int len = rnd(0, 700);
            note("m_copyback", (int)i, {off, len});
            Bytes data = random_bytes(rng_, (size_t)len);
            m_copyback(e.m, off, len, data.data());
            // m_copyback returns no result, so under a shortage the chain is inspected instead. A
            // copy of the model is passed because the check replaces e.model.
            if (short_)
                return check_partial_write(e, Bytes(e.model), off, data);
            // The gap before the write reads as zeroes. With 50 bytes in the chain, 20 bytes
            // written at 80 make it 100 long, and bytes 50 to 79 are 0.
            if ((size_t)(off + len) > e.model.size())
                e.model.resize((size_t)(off + len), 0);
            std::copy(data.begin(), data.end(), e.model.begin() + off);
            return {};
        }
        case 6: {
            int off = pick_off(e.m, total);
            int len = rnd(0, total - off);
            note("m_copyback_cow", (int)i, {off, len});
            Bytes data = random_bytes(rng_, (size_t)len);
            struct mbuf *r = m_copyback_cow(e.m, off, len, data.data(), M_DONTWAIT);
            if (!r) {
                // On failure m_copyback_cow has already freed the chain, so the entry goes without
                // another free.
                erase(i);
                return short_ ? "" : "m_copyback_cow failed";
            }
            e.m = r;
            std::copy(data.begin(), data.end(), e.model.begin() + off);
            return {};
        }
        case 16: {
            /* The other modes of m_copyback0, all copy-on-write: copying, preserving, growing. */
            static const int modes[] = {
                M_COPYBACK0_COPYBACK | M_COPYBACK0_COW,
                M_COPYBACK0_COPYBACK | M_COPYBACK0_PRESERVE | M_COPYBACK0_COW,
                M_COPYBACK0_COPYBACK | M_COPYBACK0_COW | M_COPYBACK0_EXTEND,
                M_COPYBACK0_COPYBACK | M_COPYBACK0_PRESERVE | M_COPYBACK0_COW | M_COPYBACK0_EXTEND,
                M_COPYBACK0_PRESERVE | M_COPYBACK0_COW | M_COPYBACK0_EXTEND,
            };
            int flags = modes[rnd(0, 4)];
            bool extend = flags & M_COPYBACK0_EXTEND;
            // Only the extending modes may reach past the end; for the others the range is drawn
            // inside the chain.
            int off = extend ? rnd(0, total + 50) : pick_off(e.m, total);
            int len = extend ? rnd(0, 900) : rnd(0, total - off);
            note("m_copyback0", (int)i, {flags, off, len});
            Bytes data = random_bytes(rng_, (size_t)len);
            Bytes old = e.model;
            if (int err = m_copyback0(&e.m, off, len, data.data(), flags, M_DONTWAIT)) {
                // ENOBUFS during a shortage is the one accepted error. Unlike m_copyback_cow, the
                // chain is still there through e.m, so the entry stays and its bytes are checked.
                if (!short_ || err != ENOBUFS)
                    return "m_copyback0: " + std::to_string(err);
                if (!(flags & M_COPYBACK0_COPYBACK))
                    data.assign(data.size(), 0);   // nothing copied: only growth shows
                return check_partial_write(e, old, off, data);
            }
            if (extend && (size_t)(off + len) > e.model.size())
                e.model.resize((size_t)(off + len), 0);
            if (flags & M_COPYBACK0_COPYBACK)
                std::copy(data.begin(), data.end(), e.model.begin() + off);
            return {};
        }
        case 7: {
            int off = pick_off(e.m, total);
            int len = rnd(0, total - off);
            note("m_makewritable", (int)i, {off, len});
            if (int err = m_makewritable(&e.m, off, len, M_DONTWAIT))
                return short_ && err == ENOBUFS ? "" : "m_makewritable: " + std::to_string(err);
            int pos = 0;
            // Looks at each nonempty mbuf that overlaps the range. With off 120 and len 10, an
            // mbuf covering 100 to 149 counts, since 100 < 130 and 150 > 120. The model is not
            // touched, so check_all also proves the bytes are unchanged.
            for (struct mbuf *n = e.m; n; pos += n->m_len, n = n->m_next)
                if (len > 0 && n->m_len > 0 && pos < off + len && pos + n->m_len > off && !m_writable(n))
                    return "range not writable afterwards";
            return {};
        }
        case 8: {
            int len = rnd(1, 230);
            note("m_pullup", (int)i, {len});
            struct mbuf *r = m_pullup(e.m, len);
            if (!r) {
                // The length is drawn without regard to the chain, so it may exceed the packet or
                // MHLEN; failure is then expected, and the chain has been freed.
                bool may_fail = len > total || len > MHLEN || short_;
                erase(i);
                return may_fail ? "" : "m_pullup failed";
            }
            if (len > total)
                return "m_pullup of more than the packet succeeded";
            if (r->m_len < len)
                return "first mbuf holds " + std::to_string(r->m_len);
            e.m = r;
            return {};
        }
        case 9: {
            int dstoff = rnd(0, 40);
            int len = rnd(1, 210);
            note("m_copyup", (int)i, {len, dstoff});
            struct mbuf *r = m_copyup(e.m, len, dstoff);
            // The bytes must fit behind dstoff in one header mbuf without a cluster, so with
            // dstoff 40 the longest length that can work is MHLEN - 40.
            bool ok = len <= total && len <= MHLEN - dstoff;
            if (!r) {
                erase(i);
                return ok && !short_ ? "m_copyup failed" : "";
            }
            if (!ok)
                return "m_copyup succeeded where it cannot";
            if (r->m_len < len || (r->m_flags & M_EXT) || r->m_data != m_buf_start(r) + dstoff)
                return "m_copyup result misplaced";
            e.m = r;
            return {};
        }
        case 10: {
            int cap = e.hdr ? MHLEN : MLEN;
            bool too_long = chance(5);
            int len = too_long ? cap + rnd(1, 100) : rnd(0, cap);
            note("m_prepend", (int)i, {len});
            struct mbuf *r = m_prepend(e.m, len, M_DONTWAIT);
            if (!r) {
                erase(i);
                return too_long || short_ ? "" : "m_prepend failed";
            }
            if (too_long)
                return "m_prepend accepted more than the mbuf holds";
            Bytes data = random_bytes(rng_, (size_t)len);
            // The new front bytes have no defined contents, so they are filled with random data
            // that the model can hold.
            if (len)
                std::memcpy(r->m_data, data.data(), (size_t)len);
            // m_prepend leaves the packet length to its caller; without this line check_chain
            // would find the header out of step with the mbufs.
            if (r->m_flags & M_PKTHDR)
                r->m_pkthdr.len += len;
            e.m = r;
            e.model.insert(e.model.begin(), data.begin(), data.end());
            return {};
        }
        case 11: {
            std::vector<size_t> plain;
            // The appended chain must be a different one and have no packet header, as its mbufs
            // end up in the middle of a chain.
            for (size_t j = 0; j < e_.size(); j++)
                if (j != i && !e_[j].hdr)
                    plain.push_back(j);
            if (plain.empty())
                return {};
            size_t j = plain[(size_t)rnd(0, (int)plain.size() - 1)];
            note("m_cat", (int)i, {(int)j});
            m_cat(e_[i].m, e_[j].m);
            // m_cat does not adjust the packet length either, so the appended bytes are added by
            // hand.
            if (e_[i].hdr)
                e_[i].m->m_pkthdr.len += (int)e_[j].model.size();
            e_[i].model.insert(e_[i].model.end(), e_[j].model.begin(), e_[j].model.end());
            // Comes last because removing j may shift i. The mbufs of j now belong to chain i and
            // must not be freed here.
            erase(j);
            return {};
        }
        case 12: {
            int off = pick_off(e.m, total);
            // Rarely asks for more than a cluster or for up to 5 bytes past the end, so that the
            // failing paths are taken too.
            int len = chance(5) ? mclbytes + rnd(1, 10) : rnd(0, std::min(total - off + (chance(5) ? 5 : 0), mclbytes));
            bool use_offp = chance(50);
            int offp = -1;
            note(use_offp ? "m_pulldown (offp)" : "m_pulldown", (int)i, {off, len});
            struct mbuf *head = e.m;
            struct mbuf *r = m_pulldown(head, off, len, use_offp ? &offp : nullptr);
            // An offset equal to the total fails even for length 0, because no byte of the chain
            // lies there.
            bool must_fail = len > mclbytes || off >= total || off + len > total;
            if (!r) {
                erase(i);
                return must_fail || short_ ? "" : "m_pulldown failed";
            }
            if (must_fail)
                return "m_pulldown succeeded where it cannot";
            // On success the head stays the head, so e.m is kept and the result is just an mbuf
            // somewhere behind it.
            if (!in_chain(head, r))
                return "result not in the chain";
            // Without the offset argument the range has to begin at the result's own data, so the
            // offset counts as 0.
            int o = use_offp ? offp : 0;
            if (o < 0 || r->m_len < o + len)
                return "range not inside the result";
            if (len && std::memcmp(r->m_data + o, e.model.data() + off, (size_t)len) != 0)
                return "range bytes differ";
            return {};
        }
        case 13: {
            int off = rnd(0, total);
            int len = rnd(0, total - off);
            note("m_copydata", (int)i, {off, len});
            Bytes out((size_t)len);
            m_copydata(e.m, off, len, out.data());
            return out == sub(e.model, off, len) ? "" : "m_copydata bytes differ";
        }
        case 14: {
            int off = rnd(0, total);
            int len = rnd(0, total - off);
            note("m_apply", (int)i, {off, len});
            Bytes out;
            // The callback gets the range in contiguous pieces, and joined in call order they must
            // equal the model's bytes. Returning 0 lets m_apply go on to the next piece.
            int rc = m_apply(e.m, off, len, [](void *arg, void *data, unsigned n) {
                auto *o = static_cast<Bytes *>(arg);
                o->insert(o->end(), (uint8_t *)data, (uint8_t *)data + n);
                return 0;
            }, &out);
            if (rc != 0)
                return "m_apply returned " + std::to_string(rc);
            return out == sub(e.model, off, len) ? "" : "m_apply bytes differ";
        }
        default: {
            int loc = rnd(0, total + 2);
            note("m_getptr", (int)i, {loc});
            int o = -1;
            struct mbuf *r = m_getptr(e.m, loc, &o);
            if (loc > total)
                return r ? "m_getptr past the end found an mbuf" : "";
            if (!r)
                return "m_getptr found nothing";
            // The position just past the last byte is valid and belongs to the last mbuf. For
            // mbufs of 100 and 50 bytes, 150 gives the second one with offset 50, while 151 gives
            // null.
            if (loc == total)
                return r->m_next == nullptr && o == r->m_len ? "" : "end of chain not at the last mbuf";
            return o < r->m_len && (uint8_t)r->m_data[o] == e.model[(size_t)loc] ? "" : "m_getptr byte differs";
        }
        }
    }

    std::string check_all()
    {
        // Keyed by the address of the reference counter, which all mbufs sharing one storage point
        // to, so holders in different chains add up.
        std::map<uint32_t *, uint32_t> holders;
        for (size_t i = 0; i < e_.size(); i++) {
            Entry &e = e_[i];
            std::string err = check_chain(e.m, e.hdr);
            if (!err.empty())
                return "chain " + std::to_string(i) + ": " + err;
            if (flatten(e.m) != e.model)
                return "chain " + std::to_string(i) + ": bytes differ from the model";
            for (struct mbuf *n = e.m; n; n = n->m_next)
                if (n->m_flags & M_EXT)
                    holders[n->m_ext.ext_refcnt]++;
        }
        for (auto &[count, n] : holders)
            if (*count != n)
                return "reference count " + std::to_string(*count) + " for " + std::to_string(n) + " holders";
        for (auto &st : ro_) {
            bool held = holders.count(&st->refcnt) != 0;
            if (held && std::memcmp(st->buf, st->pristine.data(), st->pristine.size()) != 0)
                return "read-only storage was written";
            // Once no mbuf holds the storage, its release must have happened and its count must be
            // 0.
            if (!held && (!st->released || st->refcnt != 0))
                return "read-only storage without holders was not released";
        }
        return {};
    }
};

uint64_t seed_from_env(bool *given)
{
    const char *s = std::getenv("KORVAN_MBUF_SEED");
    *given = s && *s;
    // Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0. An unset or empty
    // variable counts as not given.
    return *given ? std::strtoull(s, nullptr, 0) : 0;
}

void run_seed(uint64_t seed, bool scarce = false)
{
    std::printf("mbuf model seed %llu%s (rerun with KORVAN_MBUF_SEED=%llu)\n", (unsigned long long)seed,
                scarce ? " with scarce pools" : "", (unsigned long long)seed);
    // Flushed before the run starts, so the seed is on the screen even if a step crashes the
    // process.
    std::fflush(stdout);
    std::string err;
    {
        // The inner block destroys the World first, so its chains are freed and the pool limits
        // restored before the result is reported.
        World w(seed, scarce);
        err = w.run(kSteps);
    }
    EXPECT_EQ(err, "") << "seed " << seed;
}

class MbufModel : public MbufTest {};

TEST_F(MbufModel, FixedSeed)
{
    bool given;
    uint64_t seed = seed_from_env(&given);
    run_seed(given ? seed : 20261221);
}

TEST_F(MbufModel, RandomSeeds)
{
    bool given;
    uint64_t seed = seed_from_env(&given);
    // A given seed is run once instead of the three random ones.
    if (given) {
        run_seed(seed);
        return;
    }
    std::random_device rd;
    for (int k = 0; k < 3; k++)
        run_seed(((uint64_t)rd() << 32) | rd());
}

// The same under pools that run out now and then: failed operations leave sound chains (or free
// them where they say so), and nothing leaks or is freed twice.
TEST_F(MbufModel, ScarcePools)
{
    bool given;
    uint64_t seed = seed_from_env(&given);
    // A given seed replaces the fixed one and also suppresses the random run, so the scarce run
    // can be repeated alone.
    run_seed(given ? seed : 20261222, true);
    if (!given) {
        std::random_device rd;
        run_seed(((uint64_t)rd() << 32) | rd(), true);
    }
}

} // namespace
