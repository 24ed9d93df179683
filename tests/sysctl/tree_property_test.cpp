// Randomized create/destroy/teardown sequences against a model of the tree. After every step:
// every node's parent link is right, children are sorted by number, versions never go down and
// never exceed the root's, and every node the model knows is where it was created (nodes never
// move). A module's teardown restores the tree exactly as it was before the module came.
//
// Each run uses a fixed seed and a few fresh ones; a failure prints its seed, and
// KORVAN_SYSCTL_SEED=<n> replays one.
#include "sysctl_fixture.h"

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

using namespace sysctl_test;

namespace {

using Path = std::vector<int>;

struct ModelNode {
    std::string name;
    uint32_t type;
    bool permanent;
    const struct sysctlnode *node;  // where it was created
};

struct LogEntry {
    Path path;
    uint32_t ver;  // 0 for nodes with children
};

// One picture of the tree: path → node, with what a restore must bring back.
struct Picture {
    struct Entry {
        const struct sysctlnode *node;
        std::string name;
        uint32_t flags;
        uint32_t size;
        uint32_t ver;
        std::vector<uint8_t> value;
    };
    std::map<Path, Entry> nodes;
};

void take_picture(const struct sysctlnode *n, Path &path, Picture &pic)
{
    for (uint32_t i = 0; i < n->sysctl_clen; i++) {
        const struct sysctlnode *c = n->sysctl_child[i];
        path.push_back(c->sysctl_num);
        Picture::Entry e{c, c->sysctl_name, c->sysctl_flags, c->sysctl_size, c->sysctl_ver, {}};
        if (SYSCTL_TYPE(c->sysctl_flags) != CTLTYPE_NODE) {
            size_t len = 64;
            std::vector<uint8_t> buf(len);
            if (read_internal(path, buf.data(), &len) == 0) {
                buf.resize(len);
                e.value = buf;
            }
        }
        pic.nodes[path] = e;
        if (SYSCTL_TYPE(c->sysctl_flags) == CTLTYPE_NODE)
            take_picture(c, path, pic);
        path.pop_back();
    }
}

Picture picture()
{
    Picture pic;
    Path p;
    take_picture(&sysctl_root, p, pic);
    return pic;
}

// Structure: parent links, order by number, array bookkeeping, versions below the root's.
void check_shape(const struct sysctlnode *n, const Path &path)
{
    ASSERT_LE(n->sysctl_clen, n->sysctl_csize);
    ASSERT_EQ(n->sysctl_clen == 0, n->sysctl_child == nullptr) << "an empty array is freed";
    ASSERT_LE(n->sysctl_ver, sysctl_root.sysctl_ver);
    for (uint32_t i = 0; i < n->sysctl_clen; i++) {
        const struct sysctlnode *c = n->sysctl_child[i];
        ASSERT_EQ(c->sysctl_parent, n) << "parent link below path of length " << path.size();
        if (i > 0) {
            ASSERT_LT(n->sysctl_child[i - 1]->sysctl_num, c->sysctl_num) << "children sorted by number";
        }
        ASSERT_EQ(SYSCTL_VERS(c->sysctl_flags), SYSCTL_VERS_1);
        if (SYSCTL_TYPE(c->sysctl_flags) == CTLTYPE_NODE) {
            Path p = path;
            p.push_back(c->sysctl_num);
            check_shape(c, p);
        }
    }
}

class TreeModel {
public:
    std::map<Path, ModelNode> nodes;
    std::vector<LogEntry> log;  // in creation order
    struct sysctllog *slog = nullptr;

    // Nodes with children that a new node may hang below (the root is the empty path).
    std::vector<Path> parents() const
    {
        std::vector<Path> out{Path{}};
        for (const auto &[p, n] : nodes)
            if (n.type == CTLTYPE_NODE && p.size() < 10)
                out.push_back(p);
        return out;
    }
    std::vector<Path> children_of(const Path &parent) const
    {
        std::vector<Path> out;
        for (const auto &[p, n] : nodes)
            if (p.size() == parent.size() + 1 && std::equal(parent.begin(), parent.end(), p.begin()))
                out.push_back(p);
        return out;
    }
    bool has_children(const Path &p) const { return !children_of(p).empty(); }
    const struct sysctlnode *node_at(const Path &p) const
    {
        return p.empty() ? &sysctl_root : nodes.at(p).node;
    }
    // A sibling that collides with (num, name): same number, or same name.
    const std::pair<const Path, ModelNode> *collision(const Path &parent, int num, const std::string &name) const
    {
        for (const Path &c : children_of(parent)) {
            const auto &it = *nodes.find(c);
            if (c.back() == num || it.second.name == name)
                return &it;
        }
        return nullptr;
    }
    int next_number(const Path &parent) const
    {
        int c = sysctl_root.sysctl_num;
        std::set<int> used;
        for (const Path &p : children_of(parent))
            used.insert(p.back());
        do
            c++;
        while (used.count(c));
        return c;
    }
    void remove(const Path &p) { nodes.erase(p); }
};

// What a created leaf holds: own buffers, immediate values, or a buffer of the test.
char shared_text[] = "shared";

struct Maker {
    std::mt19937 &rng;
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    std::string prefix = "n";
    std::string name() { return prefix + std::to_string(pick(6)); }
    int number() { return pick(4) == 0 ? CTL_CREATE : pick(24); }
};

struct Step {
    const char *op;
    Path path;
};

class TreeProperty : public SysctlTest {
protected:
    TreeModel m;
    std::map<Path, std::pair<const struct sysctlnode *, uint32_t>> last_versions;

    void check_all(const Step &s)
    {
        SCOPED_TRACE(std::string("after ") + s.op);
        check_shape(&sysctl_root, {});
        Picture pic = picture();
        for (const auto &[p, mn] : m.nodes)
            if (!pic.nodes.count(p)) {
                std::string t;
                for (int x : p)
                    t += std::to_string(x) + ".";
                ADD_FAILURE() << "model node " << t << " " << mn.name << " missing in the tree";
            }
        ASSERT_EQ(pic.nodes.size(), m.nodes.size());
        for (const auto &[p, mn] : m.nodes) {
            auto it = pic.nodes.find(p);
            ASSERT_NE(it, pic.nodes.end()) << "model node missing";
            EXPECT_EQ(it->second.node, mn.node) << "a node moved";
            EXPECT_EQ(it->second.name, mn.name);
            EXPECT_EQ(SYSCTL_TYPE(it->second.flags), mn.type);
        }
        for (const auto &[p, e] : pic.nodes) {
            auto prev = last_versions.find(p);
            if (prev != last_versions.end() && prev->second.first == e.node) {
                EXPECT_GE(e.ver, prev->second.second) << "versions never go down";
            }
        }
        last_versions.clear();
        for (const auto &[p, e] : pic.nodes)
            last_versions[p] = {e.node, e.ver};
    }

    // The stack or a module (with the log) creates through sysctl_createv.
    void createv_step(Maker &mk, bool logged)
    {
        std::vector<Path> ps = m.parents();
        Path parent = ps[static_cast<size_t>(mk.pick(static_cast<int>(ps.size())))];
        int num = mk.number();
        std::string name = mk.name();
        int kind = mk.pick(4);
        uint32_t type = kind == 0 ? CTLTYPE_NODE : kind == 1 ? CTLTYPE_INT : kind == 2 ? CTLTYPE_STRING : CTLTYPE_STRUCT;
        int flags = CTLFLAG_READWRITE;
        void *data = nullptr;
        size_t size = 0;
        uint64_t qv = 0;
        if (type == CTLTYPE_INT) {
            flags |= mk.pick(2) ? CTLFLAG_IMMEDIATE : CTLFLAG_OWNDATA;
            qv = static_cast<uint64_t>(mk.pick(1000));
        } else if (type == CTLTYPE_STRING) {
            if (mk.pick(2)) {
                flags |= CTLFLAG_OWNDATA;
                size = 8;
            } else {
                data = shared_text;
            }
        } else if (type == CTLTYPE_STRUCT) {
            flags |= CTLFLAG_OWNDATA;
            size = 12;
        }
        Path full = parent;
        full.push_back(num);
        const auto *hit = m.collision(parent, num, name);
        int expect = 0;
        bool fresh = hit == nullptr;
        if (hit != nullptr) {
            bool same = hit->second.name == name && (num == CTL_CREATE || hit->first.back() == num);
            expect = same ? 0 : EEXIST;
        }
        int picked = fresh && num == CTL_CREATE ? m.next_number(parent) : num;
        const struct sysctlnode *got = nullptr;
        Path at = parent;
        // Created relative to its parent, as modules do with the node they keep; below the
        // root without a start node.
        const struct sysctlnode *start = parent.empty() ? nullptr : m.node_at(parent);
        int error = sysctl_createv(logged ? &m.slog : nullptr, 0, start ? &start : nullptr, &got, flags,
                                   static_cast<int>(type), name.c_str(), nullptr, nullptr, qv, data, size, num,
                                   CTL_EOL);
        ASSERT_EQ(error, expect) << "createv " << name << " #" << num;
        if (error != 0)
            return;
        if (fresh) {
            at.push_back(picked);
            ASSERT_EQ(got->sysctl_num, picked);
            m.nodes[at] = ModelNode{name, type, false, got};
        } else {
            at = hit->first;
            ASSERT_EQ(got, hit->second.node) << "the existing node is found again";
        }
        if (logged && !(got->sysctl_flags & CTLFLAG_PERMANENT))
            m.log.push_back({at, SYSCTL_TYPE(got->sysctl_flags) == CTLTYPE_NODE ? 0 : got->sysctl_ver});
    }

    // A superuser client creates through the create meta request.
    void client_create_step(Maker &mk, Client &root)
    {
        std::vector<Path> ps = m.parents();
        Path parent = ps[static_cast<size_t>(mk.pick(static_cast<int>(ps.size())))];
        int num = mk.number();
        std::string name = mk.name();
        bool node = mk.pick(2);
        struct sysctlnode r = record(name.c_str(), num, node ? CTLTYPE_NODE : CTLTYPE_INT,
                                     CTLFLAG_READWRITE | (node ? 0 : CTLFLAG_OWNDATA));
        int expect = m.collision(parent, num, name) ? EEXIST : 0;
        int picked = num == CTL_CREATE ? m.next_number(parent) : num;
        Reply rep = root.create(parent, r);
        ASSERT_EQ(rep.error, expect) << "client create " << name << " #" << num;
        if (rep.error != 0)
            return;
        struct sysctlnode out;
        std::memcpy(&out, rep.old.data(), sizeof(out));
        ASSERT_EQ(out.sysctl_num, picked);
        Path at = parent;
        at.push_back(picked);
        const struct sysctlnode *found = nullptr;
        int ni;
        ASSERT_EQ(sysctl_locate(nullptr, at.data(), static_cast<unsigned>(at.size()), &found, &ni), 0);
        m.nodes[at] = ModelNode{name, node ? uint32_t{CTLTYPE_NODE} : uint32_t{CTLTYPE_INT}, false, found};
    }

    Path random_node(Maker &mk)
    {
        auto it = m.nodes.begin();
        std::advance(it, mk.pick(static_cast<int>(m.nodes.size())));
        return it->first;
    }

    void destroyv_step(Maker &mk, bool only_logged)
    {
        if (m.nodes.empty())
            return;
        Path p = random_node(mk);
        if (only_logged) {
            bool in_log = false;
            for (const LogEntry &e : m.log)
                in_log |= e.path == p && m.nodes.at(p).node != nullptr;
            if (!in_log)
                return;
        }
        const ModelNode &mn = m.nodes.at(p);
        int expect = mn.permanent ? EPERM : 0;
        bool removed = !mn.permanent && !m.has_children(p);
        int error = 0;
        switch (p.size()) {
        case 1: error = sysctl_destroyv(nullptr, p[0], CTL_EOL); break;
        case 2: error = sysctl_destroyv(nullptr, p[0], p[1], CTL_EOL); break;
        default: {
            // Deeper paths relative to their grandparent, as a module holding that node would.
            Path gp(p.begin(), p.end() - 2);
            auto *start = const_cast<struct sysctlnode *>(m.node_at(gp));
            error = sysctl_destroyv(start, p[p.size() - 2], p.back(), CTL_EOL);
        }
        }
        ASSERT_EQ(error, expect) << "destroyv";
        if (removed)
            m.remove(p);
    }

    void client_destroy_step(Maker &mk, Client &root)
    {
        if (m.nodes.empty())
            return;
        Path p = random_node(mk);
        const ModelNode &mn = m.nodes.at(p);
        int expect = mn.permanent ? EPERM : m.has_children(p) ? ENOTEMPTY : 0;
        Path parent(p.begin(), p.end() - 1);
        Reply r = root.destroy(parent, p.back());
        ASSERT_EQ(r.error, expect) << "client destroy";
        if (expect == 0)
            m.remove(p);
    }

    // What teardown must leave: the log, latest first, removes each logged node that is still
    // there, has no children and (for leaves) still has its version.
    void model_teardown()
    {
        for (auto e = m.log.rbegin(); e != m.log.rend(); ++e) {
            auto it = m.nodes.find(e->path);
            if (it == m.nodes.end() || it->second.permanent || m.has_children(e->path))
                continue;
            if (e->ver != 0 && it->second.node->sysctl_ver != e->ver)
                continue;
            m.nodes.erase(it);
        }
        m.log.clear();
    }

    void base_tree(Maker &mk)
    {
        // Permanent nodes made at setup, a few levels deep.
        const int tops[] = {1, 4, 6, 9};
        for (int t : tops) {
            std::string name = "top" + std::to_string(t);
            const struct sysctlnode *n = make(nullptr, {t}, name.c_str(), CTLTYPE_NODE,
                                              CTLFLAG_PERMANENT | CTLFLAG_READWRITE);
            ASSERT_NE(n, nullptr);
            m.nodes[{t}] = ModelNode{name, CTLTYPE_NODE, true, n};
            for (int i = 1; i <= 3; i++) {
                std::string cn = "sub" + std::to_string(i);
                const struct sysctlnode *c = make(nullptr, {t, i}, cn.c_str(), CTLTYPE_NODE,
                                                  CTLFLAG_PERMANENT | CTLFLAG_READWRITE);
                ASSERT_NE(c, nullptr);
                m.nodes[{t, i}] = ModelNode{cn, CTLTYPE_NODE, true, c};
                std::string ln = "leaf" + std::to_string(i);
                const struct sysctlnode *l = make(nullptr, {t, i, 7}, ln.c_str(), CTLTYPE_INT,
                                                  CTLFLAG_PERMANENT | CTLFLAG_IMMEDIATE, nullptr, 0,
                                                  static_cast<uint64_t>(mk.pick(100)));
                ASSERT_NE(l, nullptr);
                m.nodes[{t, i, 7}] = ModelNode{ln, CTLTYPE_INT, true, l};
            }
        }
        finish_setup();
    }

    void run(uint32_t seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Maker mk{rng};
        Client root(0);
        base_tree(mk);
        if (HasFatalFailure())
            return;
        // Some nodes of clients, not part of any module.
        for (int i = 0; i < 20; i++) {
            client_create_step(mk, root);
            if (HasFatalFailure())
                return;
        }
        check_all({"base", {}});

        // A module comes and goes: the tree is as it was. Its names are its own, so it never
        // adopts a node somebody else made (createv of an existing node of the same name and
        // number succeeds and logs that node).
        Picture before = picture();
        mk.prefix = "m";
        for (int i = 0; i < 150; i++) {
            int op = mk.pick(4);
            if (op < 3)
                createv_step(mk, true);
            else
                destroyv_step(mk, true);
            if (HasFatalFailure())
                return;
            check_all({op < 3 ? "module createv" : "module destroyv", {}});
            if (HasFatalFailure())
                return;
        }
        model_teardown();  // reads the versions of the nodes before they go
        sysctl_teardown(&m.slog);
        ASSERT_EQ(m.slog, nullptr);
        check_all({"teardown", {}});
        Picture after = picture();
        ASSERT_EQ(after.nodes.size(), before.nodes.size());
        for (const auto &[p, e] : before.nodes) {
            auto it = after.nodes.find(p);
            ASSERT_NE(it, after.nodes.end());
            EXPECT_EQ(it->second.node, e.node);
            EXPECT_EQ(it->second.name, e.name);
            EXPECT_EQ(it->second.flags, e.flags);
            EXPECT_EQ(it->second.size, e.size);
            EXPECT_EQ(it->second.value, e.value);
            EXPECT_GE(it->second.ver, e.ver);
        }

        // Everyone at once: modules, clients and the stack; teardown takes what the log holds.
        mk.prefix = "n";
        for (int i = 0; i < 300; i++) {
            int op = mk.pick(6);
            const char *what = "";
            switch (op) {
            case 0: case 1: createv_step(mk, true); what = "module createv"; break;
            case 2: createv_step(mk, false); what = "createv"; break;
            case 3: client_create_step(mk, root); what = "client create"; break;
            case 4: destroyv_step(mk, false); what = "destroyv"; break;
            default: client_destroy_step(mk, root); what = "client destroy"; break;
            }
            if (HasFatalFailure())
                return;
            check_all({what, {}});
            if (HasFatalFailure())
                return;
        }
        model_teardown();
        sysctl_teardown(&m.slog);
        check_all({"mixed teardown", {}});
    }
};

TEST_F(TreeProperty, FixedSeed) { run(20261221); }

TEST_F(TreeProperty, FreshSeeds)
{
    const char *env = std::getenv("KORVAN_SYSCTL_SEED");
    if (env != nullptr) {
        run(static_cast<uint32_t>(std::strtoul(env, nullptr, 0)));
        return;
    }
    std::random_device rd;
    for (int i = 0; i < 3 && !HasFatalFailure() && !HasNonfatalFailure(); i++) {
        uint32_t seed = rd();
        std::printf("seed %u\n", seed);
        fresh_tree();
        m = TreeModel{};
        last_versions.clear();
        run(seed);
    }
}

}  // namespace
