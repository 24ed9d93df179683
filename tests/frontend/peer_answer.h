// Test support: the answer lines of the client programs that tests drive a command at a time
// (fe_peer, crypto_peer): "<result> <errno> [words...]".
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace fe_test {

struct answer {
    long r = -1000;           // -1000: the program ended instead of answering
    int err = -1;
    std::vector<std::string> words;
    std::string word(size_t i) const { return i < words.size() ? words[i] : std::string(); }
};

inline answer parse_answer(const std::string &line)
{
    answer a;
    std::istringstream in(line);
    in >> a.r >> a.err;
    for (std::string w; in >> w;)
        a.words.push_back(w);
    return a;
}

inline std::ostream &operator<<(std::ostream &o, const answer &a)
{
    o << a.r << " errno " << a.err;
    for (const auto &w : a.words)
        o << ' ' << w;
    return o;
}

}  // namespace fe_test
