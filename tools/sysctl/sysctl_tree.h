// The sysctl tool's view of the manager's tree: listing children with the query request,
// their descriptions with the describe request, names resolved to numbers, values read and
// written and shown as text. Everything goes through one call, so the same code runs against
// the manager through the client library or against the engine in a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "sys/sysctl/sysctl.h"

namespace sysctl_tool {

using Name = std::vector<int>;

// One sysctl request: 0 or an errno. The old length is in/out.
using Call = std::function<int(const Name &name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen)>;

struct Node {
    sysctlnode rec;
    Name path;           // numbers from the root
    std::string dotted;  // names from the root, "kern.ostype"
};

class Tree {
public:
    explicit Tree(Call call) : call_(std::move(call)) {}

    // The children of a node (the root: an empty path), in number order.
    int children(const Node *parent, std::vector<Node> *out);
    // Descriptions of the children of a node, by number.
    int descriptions(const Node *parent, std::map<int, std::string> *out);
    // "kern.ostype" or "1.1" (numbers and names may mix) to the node.
    int resolve(const std::string &text, Node *out);
    // The value of a leaf as text.
    int read(const Node &n, std::string *text);
    // Sets a leaf from text; the old value comes back as text.
    int write(const Node &n, const std::string &value, std::string *old_text);

private:
    Call call_;
};

struct Options {
    bool describe = false;     // descriptions instead of values
    bool values_only = false;  // no names
    bool show_hidden = false;  // nodes marked hidden too
    bool quiet = false;        // no messages for leaves that cannot be read
};

// Lists the subtree below `top` (the whole tree for null) as "name = value" lines, depth
// first in number order; leaves that cannot be read alone (handlers that want more of a name,
// refusals) are left out and, unless quiet, reported on `err`. 0 or the first error of a query.
int list(Tree &t, const Node *top, const Options &o, std::ostream &out, std::ostream &err);

// Text of a value of the given type, as the tool shows it.
std::string format_value(const sysctlnode &rec, const std::string &dotted, const std::vector<uint8_t> &bytes);

}  // namespace sysctl_tool

namespace sysctl_tool {

// The command line: sysctl [-a] [-d] [-n] [-h] [-q] [name[=value] ...]
//   -a  every node (of the tree, or below each name given)
//   -d  descriptions instead of values
//   -n  values only, without names
//   -h  nodes marked hidden too
//   -q  no messages about nodes that cannot be read
// A name prints its value (or, for a node with children, its subtree); name=value sets it and
// prints "name: old -> new". Returns the exit status: 0, or 1 when anything failed.
int run(Tree &t, int argc, char **argv, std::ostream &out, std::ostream &err);

}  // namespace sysctl_tool
