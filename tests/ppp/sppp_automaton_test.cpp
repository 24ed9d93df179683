// The control-protocol automaton against RFC 1661's state-transition table, event by event:
// every state, every event, the next state and the actions taken. The automaton runs LCP's own
// option handling and packet building on a fake synchronous line; only the this-layer actions
// (tlu, tld, tls, tlf) are recorded instead of run, so each cell is seen alone. The restart
// timer runs from the stepped clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sppp_line.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/mem/mbuf.h"
#include "sys/ppp/ppp_wire.h"
#include "sys/ppp/sppp_var.h"

namespace {

using sppp_test::Bytes;
using sppp_test::packet;

enum Event {
    UP,
    DOWN,
    OPEN,
    CLOSE,
    TO_PLUS,
    TO_MINUS,
    RCR_PLUS,
    RCR_MINUS,
    RCA,
    RCN,
    RTR,
    RTA,
    RUC,
    RXJ_PLUS,
    RXJ_MINUS,
    RXR,
    EVENT_COUNT
};
const char *const event_names[EVENT_COUNT] = {"Up",  "Down", "Open", "Close", "TO+", "TO-",  "RCR+", "RCR-",
                                              "RCA", "RCN",  "RTR",  "RTA",   "RUC", "RXJ+", "RXJ-", "RXR"};

// RFC 1661 section 4.1, states 0 (Initial) to 9 (Opened); "-" is an event that cannot happen
// there. The option letters (r, x, p) name behaviour the RFC leaves open and are not checked.
const char *const rfc1661[EVENT_COUNT][10] = {
    /* Up   */ {"2", "irc,scr/6", "-", "-", "-", "-", "-", "-", "-", "-"},
    /* Down */ {"-", "-", "0", "tls/1", "0", "1", "1", "1", "1", "tld/1"},
    /* Open */ {"tls/1", "1", "irc,scr/6", "3r", "5r", "5r", "6", "7", "8", "9r"},
    /* Close*/ {"0", "tlf/0", "2", "2", "4", "4", "irc,str/4", "irc,str/4", "irc,str/4", "tld,irc,str/4"},
    /* TO+  */ {"-", "-", "-", "-", "str/4", "str/5", "scr/6", "scr/6", "scr/8", "-"},
    /* TO-  */ {"-", "-", "-", "-", "tlf/2", "tlf/3", "tlf/3p", "tlf/3p", "tlf/3p", "-"},
    /* RCR+ */ {"-", "-", "sta/2", "irc,scr,sca/8", "4", "5", "sca/8", "sca,tlu/9", "sca/8", "tld,scr,sca/8"},
    /* RCR- */ {"-", "-", "sta/2", "irc,scr,scn/6", "4", "5", "scn/6", "scn/7", "scn/6", "tld,scr,scn/6"},
    /* RCA  */ {"-", "-", "sta/2", "sta/3", "4", "5", "irc/7", "scr/6x", "irc,tlu/9", "tld,scr/6x"},
    /* RCN  */ {"-", "-", "sta/2", "sta/3", "4", "5", "irc,scr/6", "scr/6x", "irc,scr/8", "tld,scr/6x"},
    /* RTR  */ {"-", "-", "sta/2", "sta/3", "sta/4", "sta/5", "sta/6", "sta/6", "sta/6", "tld,zrc,sta/5"},
    /* RTA  */ {"-", "-", "2", "3", "tlf/2", "tlf/3", "6", "6", "8", "tld,scr/6"},
    /* RUC  */ {"-", "-", "scj/2", "scj/3", "scj/4", "scj/5", "scj/6", "scj/7", "scj/8", "scj/9"},
    /* RXJ+ */ {"-", "-", "2", "3", "4", "5", "6", "6", "8", "9"},
    /* RXJ- */ {"-", "-", "tlf/2", "tlf/3", "tlf/2", "tlf/3", "tlf/3", "tlf/3", "tlf/3", "tld,irc,str/5"},
    /* RXR  */ {"-", "-", "2", "3", "4", "5", "6", "7", "8", "ser/9"},
};

// Where this layer departs from the RFC on purpose: every reject is taken as acceptable (a
// rejected code or protocol never ends the link by itself; the restart counter still does),
// and an unknown code is rejected whatever the state.
struct departure {
    Event event;
    int state;
    const char *cell;
};
const departure departures[] = {
    {RXJ_MINUS, 2, "2"}, {RXJ_MINUS, 3, "3"}, {RXJ_MINUS, 4, "4"}, {RXJ_MINUS, 5, "5"}, {RXJ_MINUS, 6, "6"},
    {RXJ_MINUS, 7, "6"}, {RXJ_MINUS, 8, "8"}, {RXJ_MINUS, 9, "9"}, {RUC, 0, "scj/0"},   {RUC, 1, "scj/1"},
};

// The actions in the order they are written here, so that a cell compares as a set.
const char *const action_order[] = {"irc", "zrc", "scr", "sca", "scn", "str", "sta",
                                    "scj", "ser", "tlu", "tld", "tls", "tlf"};

std::string canonical(const std::vector<std::string> &acts, int state)
{
    std::string out;
    for (const char *a : action_order)
        if (std::find(acts.begin(), acts.end(), a) != acts.end())
            out += std::string(out.empty() ? "" : ",") + a;
    return (out.empty() ? "" : out + "/") + std::to_string(state);
}

// A cell as the automaton must leave it, from the state it starts in.
std::string expected(const char *cell, int from)
{
    std::string c = cell;
    if (c == "-")
        return canonical({}, from);  // nothing happens
    while (!c.empty() && !std::isdigit(static_cast<unsigned char>(c.back())))
        c.pop_back();
    std::vector<std::string> acts;
    size_t slash = c.find('/');
    std::string state = slash == std::string::npos ? c : c.substr(slash + 1);
    if (slash != std::string::npos) {
        std::string list = c.substr(0, slash);
        for (size_t pos = 0; pos <= list.size();) {
            size_t comma = list.find(',', pos);
            if (comma == std::string::npos)
                comma = list.size();
            acts.push_back(list.substr(pos, comma - pos));
            pos = comma + 1;
        }
    }
    return canonical(acts, std::stoi(state));
}

// LCP with the this-layer actions recorded.
std::vector<std::string> recorded;
struct sppp_cp rec = {};

void build_recording_cp()
{
    rec = cp_lcp;
    rec.Up = [](struct sppp *sp) { sppp_up_event(&rec, sp); };
    rec.Down = [](struct sppp *sp) { sppp_down_event(&rec, sp); };
    rec.Open = [](struct sppp *sp) { sppp_open_event(&rec, sp); };
    rec.Close = [](struct sppp *sp) { sppp_close_event(&rec, sp); };
    rec.TO = [](void *sp) { sppp_to_event(&rec, static_cast<struct sppp *>(sp)); };
    rec.tlu = [](struct sppp *) { recorded.push_back("tlu"); };
    rec.tld = [](struct sppp *) { recorded.push_back("tld"); };
    rec.tls = [](struct sppp *) { recorded.push_back("tls"); };
    rec.tlf = [](struct sppp *) { recorded.push_back("tlf"); };
}

constexpr uint8_t kOurId = 0x42;
constexpr uint32_t kOurMagic = 0x11223344;
constexpr int kSentinel = 7;

// The send-actions a sent LCP packet stands for.
const char *send_action(uint8_t code)
{
    switch (code) {
    case CP_CONF_REQ:
        return "scr";
    case CP_CONF_ACK:
        return "sca";
    case CP_CONF_NAK:
    case CP_CONF_REJ:
        return "scn";
    case CP_TERM_REQ:
        return "str";
    case CP_TERM_ACK:
        return "sta";
    case CP_CODE_REJ:
        return "scj";
    case CP_ECHO_REPLY:
        return "ser";
    default:
        return "?";
    }
}

class SpppAutomaton : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sppp_test::start();
        build_recording_cp();
    }
    void SetUp() override { line = sppp_test::attach("sync", 0); }
    void TearDown() override { sppp_test::detach(line); }

    struct sppp *sp() { return &line->sp; }

    // The automaton put in `state` as it would have got there: the restart timer running in
    // the states that have one, our request outstanding with a known identifier.
    void enter(int state)
    {
        sp()->state[IDX_LCP] = state;
        sppp_cp_change_state(&rec, sp(), state);
        sp()->rst_counter[IDX_LCP] = kSentinel;
        sp()->fail_counter[IDX_LCP] = 0;
        sp()->confid[IDX_LCP] = kOurId;
        sp()->lcp.magic = kOurMagic;
        sp()->lcp.opts = LCP_OPT_BIT_MAGIC;
        line->take();
        recorded.clear();
    }

    void input(const Bytes &p)
    {
        struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
        ASSERT_NE(m, nullptr);
        std::memcpy(mtod(m, uint8_t *), p.data(), p.size());
        m->m_len = m->m_pkthdr.len = static_cast<int32_t>(p.size());
        sppp_cp_input(&rec, sp(), m);
    }

    void apply(Event e)
    {
        switch (e) {
        case UP:
            rec.Up(sp());
            break;
        case DOWN:
            rec.Down(sp());
            break;
        case OPEN:
            rec.Open(sp());
            break;
        case CLOSE:
            rec.Close(sp());
            break;
        case TO_PLUS:
        case TO_MINUS:
            // The counter as it stands before the last retransmission (TO-) or earlier (TO+);
            // the timer expires on the stepped clock.
            sp()->rst_counter[IDX_LCP] = e == TO_PLUS ? 5 : 1;
            sppp_test::step_ticks(static_cast<uint32_t>(sp()->lcp.timeout));
            break;
        case RCR_PLUS:
            input(packet(CP_CONF_REQ, 0x21, {}));
            break;
        case RCR_MINUS:
            input(packet(CP_CONF_REQ, 0x22, {LCP_OPT_MRU, 4, 0, 64}));
            break;
        case RCA:
            input(packet(CP_CONF_ACK, kOurId, {LCP_OPT_MAGIC, 6, 0x11, 0x22, 0x33, 0x44}));
            break;
        case RCN:
            input(packet(CP_CONF_NAK, kOurId, {LCP_OPT_MRU, 4, 0x05, 0xdc}));
            break;
        case RTR:
            input(packet(CP_TERM_REQ, 0x33, {}));
            break;
        case RTA:
            input(packet(CP_TERM_ACK, 0x34, {}));
            break;
        case RUC:
            input(packet(0x0c, 0x35, {}));
            break;
        case RXJ_PLUS:
            input(packet(CP_CODE_REJ, 0x36, packet(0x0c, 0x35, {})));
            break;
        case RXJ_MINUS:
            input(packet(CP_CODE_REJ, 0x37, packet(CP_CONF_REQ, 0x21, {})));
            break;
        case RXR:
            input(packet(CP_ECHO_REQ, 0x38, {0xde, 0xad, 0xbe, 0xef}));
            break;
        default:
            break;
        }
    }

    // What the event did: the actions seen and the state reached.
    std::string observed(Event e)
    {
        std::vector<std::string> acts = recorded;
        for (const Bytes &p : sppp_test::of_proto(line->take(), PPP_LCP))
            if (!p.empty())
                acts.push_back(send_action(p[0]));
        if (e != TO_PLUS && e != TO_MINUS) {
            int rc = sp()->rst_counter[IDX_LCP];
            if (rc == sp()->lcp.max_configure || rc == sp()->lcp.max_terminate)
                acts.push_back("irc");
            else if (rc == 0)
                acts.push_back("zrc");
        }
        return canonical(acts, sp()->state[IDX_LCP]);
    }

    sppp_test::sync_line *line = nullptr;
};

TEST_F(SpppAutomaton, EveryStateAndEventAsRfc1661Says)
{
    std::map<std::pair<int, int>, const char *> own;
    for (const departure &d : departures)
        own[{d.event, d.state}] = d.cell;
    for (int state = STATE_INITIAL; state <= STATE_OPENED; state++)
        for (int e = 0; e < EVENT_COUNT; e++) {
            auto it = own.find({e, state});
            const char *cell = it != own.end() ? it->second : rfc1661[e][state];
            SCOPED_TRACE(std::string(event_names[e]) + " in " + sppp_state_name(state) + " (" + cell + ")");
            enter(state);
            apply(static_cast<Event>(e));
            EXPECT_EQ(observed(static_cast<Event>(e)), expected(cell, state));
            callout_stop(&sp()->ch[IDX_LCP]);
        }
}

// The restart timer is LCP's timeout (one second of ticks); Max-Configure requests go out,
// one each timeout, before the automaton gives up; Max-Terminate for terminate requests.
TEST_F(SpppAutomaton, RestartTimerAndCountersOnTheSteppedClock)
{
    EXPECT_EQ(sp()->lcp.timeout, hz);
    EXPECT_EQ(sp()->lcp.max_configure, 10);
    EXPECT_EQ(sp()->lcp.max_terminate, 2);
    EXPECT_EQ(sp()->lcp.max_failure, 10);

    struct row {
        const char *what;
        int from;
        Event event;
        uint8_t code;  // what the automaton sends and resends
        int sends;     // how many times in all
        int final_state;
    } rows[] = {
        {"configure requests unanswered", STATE_STARTING, UP, CP_CONF_REQ, 10, STATE_STOPPED},
        {"terminate requests unanswered", STATE_REQ_SENT, CLOSE, CP_TERM_REQ, 2, STATE_CLOSED},
        {"terminate request in opened: ack, then one timeout", STATE_OPENED, RTR, CP_TERM_ACK, 1, STATE_STOPPED},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        enter(r.from);
        apply(r.event);
        std::vector<uint32_t> at;  // tick of each send, from the event on
        int state_seen = -1;
        for (uint32_t t = 0; t <= 15u * static_cast<uint32_t>(hz); t++) {
            for (const Bytes &p : sppp_test::of_proto(line->take(), PPP_LCP))
                if (!p.empty() && p[0] == r.code)
                    at.push_back(t);
            if (recorded.size() > 0 && recorded.back() == "tlf") {
                state_seen = sp()->state[IDX_LCP];
                break;
            }
            sppp_test::step_ticks(1);
        }
        ASSERT_EQ(static_cast<int>(at.size()), r.sends);
        for (size_t i = 1; i < at.size(); i++)
            EXPECT_EQ(at[i] - at[i - 1], static_cast<uint32_t>(hz)) << "send " << i;
        EXPECT_EQ(state_seen, r.final_state) << "tlf and the state after the last timeout";
    }
}

}  // namespace
