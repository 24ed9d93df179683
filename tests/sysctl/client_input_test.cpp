// Whatever a client sends — names, lengths, node records with any field set, data behind
// them — the engine answers with an error or does what was asked; it never reads or writes
// outside the client's message or the tree's own memory (run under AddressSanitizer), and the
// tree keeps its shape.
#include "sysctl_fixture.h"

#include <cstdlib>
#include <random>
#include <string>

#include "sys/sysctl/sysctl_kern.h"

using namespace sysctl_test;

namespace {

// Walks the tree below n, recursing into child nodes. An ASSERT leaves only the current call, so a
// failure deep down does not stop the callers; run() asks HasFatalFailure() afterwards. The count
// is held against the array size before the children are indexed by it.
void check_shape(const struct sysctlnode *n)
{
    ASSERT_LE(n->sysctl_clen, n->sysctl_csize);
    for (uint32_t i = 0; i < n->sysctl_clen; i++) {
        const struct sysctlnode *c = n->sysctl_child[i];
        ASSERT_EQ(c->sysctl_parent, n);
        // Strictly rising numbers rule out duplicates as well as disorder.
        if (i > 0) {
            ASSERT_LT(n->sysctl_child[i - 1]->sysctl_num, c->sysctl_num);
        }
        ASSERT_EQ(SYSCTL_VERS(c->sysctl_flags), SYSCTL_VERS_1);
        // strnlen gives SYSCTL_NAMELEN when the field holds no zero, so an unterminated name fails
        // here without a read past the field.
        ASSERT_LE(strnlen(c->sysctl_name, SYSCTL_NAMELEN), SYSCTL_NAMELEN - 1u);
        if (SYSCTL_TYPE(c->sysctl_flags) == CTLTYPE_NODE)
            check_shape(c);
    }
}

class ClientInput : public SysctlTest {
protected:
    int32_t value = 1;
    char text[32] = "text";

    void SetUp() override
    {
        SysctlTest::SetUp();
        sysctl_init();
        // A writable corner where clients may add nodes.
        sysctl_root.sysctl_flags &= ~CTLFLAG_PERMANENT;
        ASSERT_NE(make(nullptr, {CTL_DEBUG, 1}, "play", CTLTYPE_NODE, CTLFLAG_READWRITE), nullptr);
        ASSERT_NE(make(nullptr, {CTL_DEBUG, 1, 1}, "v", CTLTYPE_INT, CTLFLAG_READWRITE, &value, 4), nullptr);
        ASSERT_NE(make(nullptr, {CTL_DEBUG, 1, 2}, "t", CTLTYPE_STRING, CTLFLAG_READWRITE, text, sizeof(text)),
                  nullptr);
        finish_setup();
    }

    // One generator drives the choices, so the same seed and step count repeat a run, given the
    // same standard library: the output of uniform_int_distribution is left to the implementation.
    void run(uint32_t seed, int steps)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // pick(n) gives 0 to n - 1, so n must be at least 1; used as a condition, pick(3) holds
        // two times in three.
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        // The order matters: entries 6 to 9 are the four meta requests, and the component appended
        // further down is drawn from them by index.
        const int numbers[] = {CTL_DEBUG, 1, 2, 3, 1024, 1025, CTL_QUERY, CTL_CREATE, CTL_DESTROY,
                               CTL_DESCRIBE, CTL_CREATESYM, -1, 0, 77, CTL_KERN, KERN_FILE2, 0x7fffffff};
        Client root(0), user(1000);
        for (int s = 0; s < steps; s++) {
            Client &who = pick(3) ? root : user;
            std::vector<int> name;
            // Four in five lengths are 1 to 4, the others 0 to 13. The later append is limited to
            // names under 13 components, so 13 is the longest name sent, one more than the engine
            // takes.
            int len = pick(5) ? 1 + pick(4) : pick(14);
            if (pick(5) < 3) {
                // Mostly where clients may add: below debug.play and what was added there.
                name = {CTL_DEBUG, 1};
                len = pick(4) == 0 ? 1 : 0;
            }
            for (int i = 0; i < len; i++)
                name.push_back(numbers[pick(static_cast<int>(sizeof(numbers) / sizeof(numbers[0])))]);
            if (name.size() < 13 && pick(4))
                name.push_back(numbers[6 + pick(4)]);  // most often a meta request
            size_t room = pick(3) ? static_cast<size_t>(pick(400)) : 0;
            std::vector<uint8_t> nv;
            int shape = pick(4);
            if (shape == 0) {
                nv.resize(static_cast<size_t>(pick(200)));
                for (auto &b : nv)
                    b = static_cast<uint8_t>(pick(256));
            } else if (shape >= 1) {
                // A record that mostly makes sense, with now and then any field anything at all.
                static const uint32_t types[] = {CTLTYPE_NODE, CTLTYPE_INT, CTLTYPE_STRING, CTLTYPE_QUAD,
                                                 CTLTYPE_STRUCT};
                uint32_t type = pick(10) ? types[pick(5)] : static_cast<uint32_t>(pick(16));
                uint32_t flags = CTLFLAG_READWRITE;
                int how = pick(10);
                if (type != CTLTYPE_NODE)
                    flags |= how < 7 ? CTLFLAG_OWNDATA : how < 9 ? CTLFLAG_IMMEDIATE : 0;
                if (pick(8) == 0)
                    flags |= CTLFLAG_PRIVATE;
                // Eight one-letter names make clashes with existing siblings frequent; about one
                // record in three has no name.
                std::string nm = pick(3) ? std::string(1, static_cast<char>('a' + pick(8))) : std::string();
                struct sysctlnode r = record(nm.c_str(), pick(4) ? pick(12) : CTL_CREATE, type, flags);
                if ((type == CTLTYPE_STRING || type == CTLTYPE_STRUCT) && pick(2))
                    r.sysctl_size = static_cast<uint32_t>(1 + pick(64));
                // With own data this field is an offset from the start of the record, not an
                // address. Offsets run from 96 to 175 and the tail behind has 0 to 159 bytes, so
                // some name data inside the message and some run past it.
                if ((flags & CTLFLAG_OWNDATA) && pick(2))
                    r.sysctl_data = reinterpret_cast<void *>(static_cast<uintptr_t>(96 + pick(80)));
                if (pick(4) == 0)
                    r.sysctl_desc = reinterpret_cast<const char *>(static_cast<uintptr_t>(96 + pick(40)));
                auto *raw = reinterpret_cast<uint8_t *>(&r);
                if (pick(5) == 0) {
                    for (int k = pick(6); k > 0; k--)
                        raw[pick(96)] = static_cast<uint8_t>(pick(256));
                    if (pick(2))
                        r.sysctl_size = static_cast<uint32_t>(rng());
                    // Shifting 32 random bits by 0 to 32 places also reaches the upper half of a
                    // 64-bit pointer.
                    if (pick(2))
                        r.sysctl_data = reinterpret_cast<void *>(static_cast<uintptr_t>(rng()) << pick(33));
                }
                nv.assign(raw, raw + sizeof(r));
                // Cuts the record short or pads it with zeros, giving 0 to 119 bytes.
                if (shape == 3 && pick(3) == 0)
                    nv.resize(static_cast<size_t>(pick(120)));
            }
            std::vector<uint8_t> behind(static_cast<size_t>(pick(160)));
            for (auto &b : behind)
                b = static_cast<uint8_t>(pick(3) ? 'a' + pick(26) : 0);
            Reply rep = who.call(name, room, nv.empty() ? nullptr : nv.data(), nv.size(), behind);
            (void)rep;
            check_shape(&sysctl_root);
            if (HasFatalFailure())
                return;
        }
        // The variables behind the test's nodes were only ever changed through their nodes.
        EXPECT_EQ(text[sizeof(text) - 1], '\0');
    }
};

TEST_F(ClientInput, FixedSeed) { run(7, 20000); }

TEST_F(ClientInput, FreshSeed)
{
    // A printed seed put into this variable repeats the run; base 0 accepts decimal, hex with 0x
    // and octal with a leading 0.
    const char *env = std::getenv("KORVAN_SYSCTL_SEED");
    uint32_t seed = env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 0)) : std::random_device{}();
    std::printf("seed %u\n", seed);
    run(seed, 4000);
}

}  // namespace
