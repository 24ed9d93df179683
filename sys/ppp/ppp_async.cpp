// The asynchronous PPP line (RFC 1662 framing): the line discipline, the serial line's
// attachment and its reader thread, the deframer, the frame encoder and the drain to the line,
// the line commands, and the line's detachment.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/kauth/kauth.h"
#include "sys/kern/host.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/lwp.h"
#include "sys/kern/printf.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/serial_line.h"
#include "sys/kern/thread.h"
#include "sys/kern/uio.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/bpf.h"
#include "sys/ppp/if_ppp.h"
#include "sys/ppp/ppp_dev.h"
#include "sys/ppp/ppp_line.h"
#include "sys/ppp/ppp_tty.h"

extern "C" {
// Running total of line bytes over all units. zyx_pppframeinput adds to it atomically because
// every attached line has its own reader thread.
uint64_t tk_nin;
}

namespace {

// With an MRU of 1500 the read buffer is 2 x 1500 + 26 = 3026 bytes; escaping can turn one frame
// byte into two on the line.
constexpr int kRawSlack = 26;
constexpr int kFrameSlack = 6;          // address, control, protocol (4) and the check sequence
constexpr int kRetryMs = 2000;          // a line in error or at end of file is read again after this
constexpr int kDltPppSerial = 50;
// A frame must count more than this to be delivered, so the smallest one is 6 bytes: four of
// header and two of check sequence.
constexpr int kShortFrame = 5;

struct work_thread *self() { return nw_thread_istracked_fast(); }

bool debugging(const struct ppp_softc *sc) { return (ppp_flags(sc) & SC_DEBUG) != 0; }

void count_ierror(struct ppp_softc *sc)
{
    sc->sc_if.if_ierrors++;
    ppp_count(&sc->sc_stats.ppp_ierrors, 1);
}

// Both links must agree: the tty names the unit and the unit names this tty. During attach failure
// and close one of them is cleared, and callers then see null and treat the tty as having no unit.
struct ppp_softc *unit_of(struct tty *tp)
{
    auto *sc = static_cast<struct ppp_softc *>(tp->t_sc);
    return sc != nullptr && sc->sc_devp == tp ? sc : nullptr;
}

// Returns 0 when allowed, otherwise an errno value. Without an lwp there is no credential to ask
// about and the answer is 0.
int superuser(struct lwp *l)
{
    if (l == nullptr)
        return 0;
    return kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, nullptr);
}

// ---- The reader thread -------------------------------------------------------------------

}  // namespace

// A line event for the stack (end of file, room to write again): a marker packet on the
// unit's queue of control packets, which the stack drains in its own context.
extern "C" void ppp_post_line_event(struct ppp_softc *sc)
{
    // No waiting here: without a buffer the marker is skipped. The callers record the event in the
    // unit first (SC_MP_EOF or sc_restart_pending), so the marker carries no data and merely
    // prompts the stack to look.
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr)
        return;
    m->m_len = 0;
    m->m_pkthdr.len = 0;
    m->m_pkthdr.rcvif = &sc->sc_if;
    // The flag is what tells this empty packet from a received one on the same queue.
    m->m_flags |= M_PPP_MARKER;
    (void)intrq_enqueue(&sc->sc_inq, m, self());
}

// The line can take bytes again: output resumes in the stack context.
extern "C" void ppp_line_writable(void *arg)
{
    auto *sc = static_cast<struct ppp_softc *>(arg);
    // Stored with release order before the marker is queued, so that the stack context finds the
    // flag set when it handles the marker.
    __atomic_store_n(&sc->sc_restart_pending, 1, __ATOMIC_RELEASE);
    ppp_post_line_event(sc);
}

namespace {

// The reader's own buffer follows the MRU (2 x MRU + 26 bytes).
bool size_rawin(struct ppp_softc *sc)
{
    // The MRU can change in another thread, so it is loaded atomically, and the reader calls this
    // before each read to pick up a new value.
    int want = 2 * __atomic_load_n(&sc->sc_mru, __ATOMIC_ACQUIRE) + kRawSlack;
    if (sc->sc_rawin != nullptr && sc->sc_rawin_size == want)
        return true;
    auto *buf = static_cast<uint8_t *>(malloc_bsd(static_cast<size_t>(want), M_DEVBUF, M_NOWAIT));
    // Without memory for the new size the old buffer stays in use. That still works because the
    // read is bounded by sc_rawin_size, which changes only together with the buffer.
    if (buf == nullptr)
        return sc->sc_rawin != nullptr;
    if (sc->sc_rawin != nullptr)
        free_bsd(sc->sc_rawin, M_DEVBUF);
    sc->sc_rawin = buf;
    sc->sc_rawin_size = want;
    return true;
}

// The reader's loop: size the buffer, block in a read, and push what came through the deframer in
// this same thread. Control reaches the command check at the bottom only when a read was woken, or
// when a pause for lack of a buffer ended with a non-zero result.
void *reader_main(void *arg)
{
    auto *sc = static_cast<struct ppp_softc *>(arg);
    struct serial_line *line = sc->sc_line;
    for (;;) {
        if (!size_rawin(sc)) {
            if (serial_line_pause(line, kRetryMs) == 0)
                continue;
        } else {
            int err = 0;
            ssize_t n = serial_line_read(line, sc->sc_rawin, static_cast<size_t>(sc->sc_rawin_size), &err);
            if (n > 0) {
                // The last argument 0 marks a block read from the line, for which the start and
                // stop characters are not interpreted.
                zyx_pppframeinput(sc->sc_rawin, static_cast<int>(n), sc->sc_devp, 0);
                continue;
            }
            // The flag is set before the marker is posted, so the stack finds the reason when it
            // gets there. The pause keeps a line that stays at end of file from being polled in a
            // tight loop.
            if (n == SERIAL_EOF) {
                ppp_mpflags_set(sc, SC_MP_EOF);
                ppp_post_line_event(sc);
                (void)serial_line_pause(line, kRetryMs);
                continue;
            }
            // Any other failure is retried after the same two-second pause; only a deliberate wake
            // goes on to the command check.
            if (n != SERIAL_WOKEN) {
                (void)serial_line_pause(line, kRetryMs);
                continue;
            }
        }
        // Fetching and resetting the command in one atomic step makes each stored command act
        // once.
        int cmd = __atomic_exchange_n(&sc->sc_rcmd, PPP_RCMD_NONE, __ATOMIC_ACQ_REL);
        serial_line_wake_clear(line);
        if (cmd & PPP_RCMD_QUIESCE) {
            // Bit 0x2 of the command asks for the thread's end and is passed on as 1. A non-zero
            // result from quiesce_block leaves reader_main and so ends the thread; zero resumes
            // reading.
            if (quiesce_block((cmd & 0x2) ? 1 : 0))
                return nullptr;
        }
    }
}

// Runs in the thread that wants the reader stopped. The command is stored before the wake, so a
// reader coming out of serial_line_read finds it; die selects ending over pausing.
void reader_quiesce(void *arg, int die)
{
    auto *sc = static_cast<struct ppp_softc *>(arg);
    __atomic_store_n(&sc->sc_rcmd, die ? PPP_RCMD_END : PPP_RCMD_QUIESCE, __ATOMIC_RELEASE);
    serial_line_wake(sc->sc_line);
}

// Start-up hook given to nw_pthread_create by pppopen. It registers reader_quiesce with the unit
// as its argument, which is how a stop request gets through to a reader blocked on the line.
int reader_init(void *arg)
{
    struct work_thread *wtp = nw_wtp_self;
    nw_host_name_thread("korvan ppp");
    wtp->mbuf_cache_max = mbuf_cache_max;
    wtp->pkt_cache_max = pkt_cache_max;
    wtp->quiesce = reader_quiesce;
    wtp->quiesce_arg = arg;
    return 0;
}

// ---- Deframer ----------------------------------------------------------------------------

// Capacity of the input chain from its current buffer on.
size_t chain_room(struct mbuf *m)
{
    // Whole buffer sizes are summed whatever the buffers hold now, because frame_begin and store
    // rewind a buffer to its start before filling it. An empty chain gives 0.
    size_t n = 0;
    for (; m != nullptr; m = m->m_next)
        n += m_buf_size(m);
    return n;
}

void discard(struct ppp_softc *sc)
{
    // The first bad byte of a frame counts one error and sets SC_FLUSH; the input loop then skips
    // bytes until the next flag, so one damaged frame is one error however long it is.
    if (!(ppp_flags(sc) & SC_FLUSH)) {
        count_ierror(sc);
        ppp_flags_set(sc, SC_FLUSH);
    }
}

// Takes the frame (all but its check sequence) out of the input chain for input; the buffers
// after the current one stay for the next frame.
void deliver_frame(struct ppp_softc *sc, int len)
{
    // The chain is cut after sc_mc, the buffer last written. frame_end has already put the full
    // count in the packet header, so trimming from the end leaves the right length: 10 counted
    // bytes become a packet of 8.
    struct mbuf *m = sc->sc_m;
    struct mbuf *rest = sc->sc_mc->m_next;
    sc->sc_mc->m_next = nullptr;
    // The two check-sequence bytes go from the end (the last buffer may hold only one).
    m_adj(m, -PPP_FCS_LEN);
    (void)len;
    sc->sc_m = rest;
    sc->sc_mc = nullptr;
    // The first leftover buffer becomes the head of the next frame and needs a packet header,
    // which pppgetm gave only to the original head.
    if (rest != nullptr && !(rest->m_flags & M_PKTHDR)) {
        rest->m_flags |= M_PKTHDR;
        std::memset(&rest->m_pkthdr, 0, sizeof rest->m_pkthdr);
    }
    // A loss is reported once, with the next good frame, and then forgotten. Input uses it to
    // learn that something is missing before this packet.
    bool lost = (ppp_flags(sc) & SC_PKTLOST) != 0;
    ppp_flags_clear(sc, SC_PKTLOST);
    ppppktin(sc, m, lost);
    // Refills the chain for the buffers just given away, so that the next frame usually starts
    // without an allocation.
    pppgetm(sc);
}

// The frame ended at a flag: delivered, or counted and dropped.
void frame_end(struct ppp_softc *sc)
{
    int n = sc->sc_ilen;
    sc->sc_ilen = 0;
    uint32_t f = ppp_flags(sc);
    // Running the check sequence over a frame including its own two check bytes leaves the
    // constant PPP_GOODFCS. A count of zero is no error: it is simply two flags in a row.
    if ((f & (SC_FLUSH | SC_ESCAPED)) || (n > 0 && sc->sc_fcs != PPP_GOODFCS)) {
        ppp_flags_set(sc, SC_PKTLOST);
        // A flushed frame was already counted by discard, and an escape directly followed by a
        // flag is the sender's abort, dropped uncounted. Only a wrong check sequence adds an error
        // here.
        if (f & (SC_FLUSH | SC_ESCAPED)) {
            ppp_flags_clear(sc, SC_FLUSH | SC_ESCAPED);
        } else {
            count_ierror(sc);
            if (debugging(sc))
                printf("%s: bad fcs %x\n", sc->sc_if.if_xname, sc->sc_fcs);
        }
    } else if (n > kShortFrame) {
        sc->sc_m->m_pkthdr.len = n;
        deliver_frame(sc, n);
        return;
    } else if (n > 0) {
        if (debugging(sc))
            printf("%s: too short (%d)\n", sc->sc_if.if_xname, n);
        count_ierror(sc);
        ppp_flags_set(sc, SC_PKTLOST);
    }
    // What the chain held of the dropped frame is written over by the next one.
    for (struct mbuf *m = sc->sc_m; m != nullptr; m = m->m_next) {
        m->m_len = 0;
        m->m_data = m_buf_start(m);
    }
    sc->sc_mc = nullptr;
}

// Stores one byte of a frame (without check sequence when fcs is false).
bool store(struct ppp_softc *sc, uint8_t c, bool fcs)
{
    // Appends at sc_mp, moving to the next buffer when the current one is full. False means no
    // buffer could be had, and frame_byte's caller then discards the frame.
    struct mbuf *mc = sc->sc_mc;
    if (m_trailingspace(mc) <= 0) {
        if (mc->m_next == nullptr)
            pppgetm(sc);
        // pppgetm adds nothing when the chain can already hold a whole frame of the current MRU,
        // so a null here means either that limit or a failed allocation.
        if (mc->m_next == nullptr) {
            if (debugging(sc))
                printf("%s: too few input mbufs!\n", sc->sc_if.if_xname);
            return false;
        }
        mc = sc->sc_mc = mc->m_next;
        mc->m_len = 0;
        mc->m_data = m_buf_start(mc);
        sc->sc_mp = mtod(mc, uint8_t *);
    }
    *sc->sc_mp++ = c;
    mc->m_len++;
    if (fcs)
        sc->sc_fcs = ppp_fcs_byte(sc->sc_fcs, c);
    return true;
}

// The first byte of a frame: the chain readied, address and control completed when the peer
// left them out.
bool frame_begin(struct ppp_softc *sc, uint8_t c)
{
    // The chain may be empty if an earlier refill failed, so it is tried once more before the
    // frame is given up.
    if (sc->sc_m == nullptr)
        pppgetm(sc);
    if (sc->sc_m == nullptr) {
        if (debugging(sc))
            printf("%s: no input mbufs!\n", sc->sc_if.if_xname);
        return false;
    }
    sc->sc_mc = sc->sc_m;
    sc->sc_mc->m_len = 0;
    sc->sc_mc->m_data = m_buf_start(sc->sc_mc);
    sc->sc_mp = mtod(sc->sc_mc, uint8_t *);
    sc->sc_fcs = PPP_INITFCS;
    // An address byte is not stored here; frame_byte goes on to store it as byte one, with the
    // count still at 0.
    if (c == PPP_ALLSTATIONS)
        return true;
    // With this flag set the address and control bytes may not be left out, so anything but 0xff
    // at the start is noise.
    if (ppp_flags(sc) & SC_REJ_COMP_AC) {
        if (debugging(sc))
            printf("%s: garbage received: 0x%x (need 0xFF)\n", sc->sc_if.if_xname, c);
        return false;
    }
    (void)store(sc, PPP_ALLSTATIONS, false);
    (void)store(sc, PPP_UI, false);
    // The supplied bytes count in the length but not in the check sequence, which the peer
    // computed without them. At 2, frame_byte takes c as the start of the protocol field: a frame
    // opening with 0x21 is stored as ff 03 00 21.
    sc->sc_ilen = 2;
    return true;
}

// One byte of a frame after unescaping; false when the frame must be discarded.
bool frame_byte(struct ppp_softc *sc, uint8_t c)
{
    // sc_ilen is the position of the byte within the full four-byte header form, and the tests
    // below depend on their order: each may advance it for the one after.
    if (sc->sc_ilen == 0 && !frame_begin(sc, c))
        return false;
    if (sc->sc_ilen == 1 && c != PPP_UI) {
        if (debugging(sc))
            printf("%s: missing UI (0x3), got 0x%x\n", sc->sc_if.if_xname, c);
        return false;
    }
    // An odd byte ends the protocol field. Compressed 0x21 gets 0x00 in front and moves to
    // position 3, where it passes the next test; an even first byte waits for its low byte.
    if (sc->sc_ilen == 2 && (c & 1)) {
        (void)store(sc, 0x00, false);   // a one-byte protocol field gets its high byte
        sc->sc_ilen++;
    }
    if (sc->sc_ilen == 3 && !(c & 1)) {
        if (debugging(sc))
            printf("%s: bad protocol %x\n", sc->sc_if.if_xname, (mtod(sc->sc_mc, uint8_t *)[2] << 8) | c);
        return false;
    }
    // The count includes supplied header bytes and the check sequence, so an MRU of 1500 admits
    // 1506 bytes.
    if (++sc->sc_ilen > __atomic_load_n(&sc->sc_mru, __ATOMIC_ACQUIRE) + kFrameSlack) {
        if (debugging(sc))
            printf("%s: packet too big\n", sc->sc_if.if_xname);
        return false;
    }
    return store(sc, c, true);
}

// What the line's bytes look like (bit 7, parity) is recorded for the daemon.
void note_first_byte(struct ppp_softc *sc, uint8_t c)
{
    // Only the first byte of each block is sampled, and the bits accumulate in the flags. A 0x7e
    // has bit 7 clear and six one bits, so it sets SC_RCV_B7_0 and SC_RCV_EVNP.
    uint32_t bits = (c & 0x80) ? SC_RCV_B7_1 : SC_RCV_B7_0;
    bits |= (__builtin_parity(c) ? SC_RCV_ODDP : SC_RCV_EVNP);
    ppp_flags_set(sc, bits);
}

// An injected packet in rows of 16 bytes: hex, then the printable characters.
void dump_rows(struct ppp_softc *sc, struct mbuf *m)
{
    uint8_t row[16];
    int len = m->m_pkthdr.len;
    for (int off = 0; off < len; off += 16) {
        int n = len - off < 16 ? len - off : 16;
        m_copydata(m, off, n, row);
        // A full row needs 48 characters of hex, 16 of text and the terminating zero, 65 in all,
        // which fits the 72 bytes.
        char line[16 * 3 + 16 + 8];
        char *p = line;
        // All 16 columns are printed, blank past the end of the data, so the text column of a
        // short last row stays aligned.
        for (int i = 0; i < 16; i++) {
            if (i < n)
                p += std::snprintf(p, 4, "%02x ", row[i]);
            else
                p += std::snprintf(p, 4, "   ");
        }
        for (int i = 0; i < n; i++)
            *p++ = row[i] >= 0x20 && row[i] <= 0x7e ? static_cast<char>(row[i]) : '.';
        *p = '\0';
        printf("%s %s:%s\n", sc->sc_if.if_xname, "input ", line);
    }
}

// ---- Frame encoding ------------------------------------------------------------------------

// Encodes one buffer of the packet in progress; false when the list filled in the middle.
bool encode_buffer(struct ppp_softc *sc, struct clist *q, struct mbuf *m, bool *fcs_done)
{
    // The check sequence covers the unescaped bytes and must be taken before any are consumed,
    // once per buffer: a resumed buffer has lost its front, and summing it again would spoil the
    // result.
    if (!*fcs_done) {
        sc->sc_outfcs = pppfcs(sc->sc_outfcs, mtod(m, uint8_t *), static_cast<size_t>(m->m_len));
        *fcs_done = true;
    }
    size_t done = ppp_escape_out(q, sc->sc_asyncmap, mtod(m, uint8_t *), static_cast<size_t>(m->m_len),
                                 &sc->sc_stats.ppp_obytes);
    // What the list took is cut off the front, so the next call resumes at the first byte not yet
    // sent.
    m->m_data += done;
    m->m_len -= static_cast<int32_t>(done);
    return m->m_len == 0;
}

}  // namespace

// ---- Byte-level writer (shared with Multilink output) ------------------------------------

size_t ppp_escape_out(struct clist *q, const uint32_t *xmap, const uint8_t *p, size_t n, uint32_t *obytes)
{
    // Returns how many source bytes went in, which may be fewer than n when the list fills.
    // Stretches needing no escape are copied in one go. For 41 7e 42, with 7e in the map, the list
    // gets 41 7d 5e 42: the result is 3 and obytes grows by 4.
    size_t i = 0;
    while (i < n) {
        size_t run = 0;
        while (i + run < n && !ppp_xmap_has(xmap, p[i + run]))
            run++;
        if (run > 0) {
            int left = b_to_q(p + i, static_cast<int>(run), q);
            size_t stored = run - static_cast<size_t>(left);
            ppp_count(obytes, static_cast<uint32_t>(stored));
            i += stored;
            if (left > 0)
                return i;
            continue;
        }
        // An escaped byte: both bytes of the pair, or neither.
        if (q->c_cn - q->c_cc < 2 || tty_putc(PPP_ESCAPE, q) != 0)
            return i;
        // The escape already stored is taken back, since a lone one would alter whatever byte
        // followed it.
        if (tty_putc(p[i] ^ PPP_TRANS, q) != 0) {
            (void)unputc(q);
            return i;
        }
        ppp_count(obytes, 2);
        i++;
    }
    return i;
}

bool ppp_put_trailer(struct clist *q, const uint32_t *xmap, uint16_t fcs, uint32_t *obytes)
{
    // The complement goes out low byte first: a running value of 0x1234 becomes 0xedcb and is sent
    // as cb ed. Either byte may need escaping, so the trailer takes three to five bytes.
    fcs = static_cast<uint16_t>(~fcs);
    uint8_t bytes[2] = {static_cast<uint8_t>(fcs), static_cast<uint8_t>(fcs >> 8)};
    int before = q->c_cc;
    uint32_t counted = 0;
    size_t done = ppp_escape_out(q, xmap, bytes, 2, &counted);
    if (done == 2 && tty_putc(PPP_FLAG, q) == 0) {
        ppp_count(obytes, counted + 1);
        return true;
    }
    // Restores the list to its length on entry. The bytes were counted in a local variable, so the
    // statistics need no correction and the whole trailer can be tried again later.
    while (q->c_cc > before)
        (void)unputc(q);
    return false;
}

bool ppp_put_flag(struct clist *q, uint32_t *obytes)
{
    if (tty_putc(PPP_FLAG, q) != 0)
        return false;
    ppp_count(obytes, 1);
    return true;
}

bool ppp_line_drain(struct ppp_softc *sc, struct tty *tp)
{
    (void)sc;
    zyxtty_output(tp);
    // True means nothing waits any more, which is also the case after a write error, since
    // zyxtty_output then empties the list.
    return tp->t_outq.c_cc == 0;
}

extern "C" {

// A tty runs PPP while its t_linesw points here: pppopen sets it, pppclose clears it and pppwrite
// compares against it.
const struct linesw ppp_disc = {
    "ppp", nullptr, 0, 0, pppopen, pppclose, pppread, pppwrite, ppptioctl, pppinput, pppstart,
};

// Turns queued packets into line bytes and can stop at any byte when the list fills. The packet in
// progress lives in sc_outm, its check sequence in sc_outfcs and the progress bit in
// sc_out_trailer, and the next call picks up from there.
int ppp_async_encode(struct ppp_softc *sc, struct tty *tp)
{
    struct clist *q = &tp->t_outq;
    bool wrote = false;
    // The window decides only whether another packet is begun; one already begun is encoded until
    // it is finished or the list refuses bytes.
    while (q->c_cc < kPppOutWindow) {
        struct mbuf *m = sc->sc_outm;
        if (m == nullptr) {
            m = ppp_own_next(sc);
            if (m == nullptr)
                break;
            // One flag between back-to-back frames: a new frame opens with one only after a pause.
            if (q->c_cc == 0 && !ppp_put_flag(q, &sc->sc_stats.ppp_obytes)) {
                // The packet has already left its queue, so it is parked as the one in progress
                // for the next call.
                sc->sc_outm = m;
                sc->sc_out_trailer = 0;
                sc->sc_outfcs = PPP_INITFCS;
                break;
            }
            sc->sc_outm = m;
            sc->sc_out_trailer = 0;   // bit 0: the first buffer is in the check sequence
            sc->sc_outfcs = PPP_INITFCS;
        }
        bool stopped = false;
        while (sc->sc_outm != nullptr) {
            struct mbuf *cur = sc->sc_outm;
            bool fcs_done = sc->sc_out_trailer & 0x1;
            bool last = cur->m_next == nullptr;
            if (!encode_buffer(sc, q, cur, &fcs_done)) {
                sc->sc_out_trailer = fcs_done ? 0x1 : 0;
                wrote = true;
                stopped = true;
                break;
            }
            wrote = true;
            if (!last) {
                // m_free hands back the following buffer. Clearing the bit makes that buffer enter
                // the same running check sequence.
                sc->sc_outm = m_free(cur);
                sc->sc_out_trailer = 0;
                continue;
            }
            // The trailer goes all or nothing; the emptied last buffer waits with it.
            sc->sc_out_trailer = 0x1;
            // On failure the last buffer stays at length zero with its bit set. The next call
            // passes it through encode_buffer without effect and arrives here again to retry the
            // trailer.
            if (!ppp_put_trailer(q, sc->sc_asyncmap, sc->sc_outfcs, &sc->sc_stats.ppp_obytes)) {
                stopped = true;
                break;
            }
            m_freem(cur);
            sc->sc_outm = nullptr;
            sc->sc_out_trailer = 0;
        }
        if (stopped)
            break;
    }
    return wrote;
}

void zyxtty_output(struct tty *tp)
{
    struct ppp_softc *sc = unit_of(tp);
    if (sc == nullptr || sc->sc_line == nullptr)
        return;
    struct clist *q = &tp->t_outq;
    while (q->c_cc > 0) {
        // Only the contiguous stretch at the head can be written at once; the loop comes round for
        // the rest.
        int run = ndqb(q, 0);
        ssize_t w = serial_line_write(sc->sc_line, q->c_cf, static_cast<size_t>(run));
        if (w < 0) {
            // A line that refuses bytes for good: what waits is lost, counted once.
            ndflush(q, q->c_cc);
            sc->sc_if.if_oerrors++;
            ppp_count(&sc->sc_stats.ppp_oerrors, 1);
            return;
        }
        ndflush(q, static_cast<int>(w));
        if (w < run) {
            // The line is full: what it did not take stays, and output resumes when it can.
            ppp_flags_set(sc, SC_TBUSY);
            serial_line_want_write(sc->sc_line);
            return;
        }
    }
}

int pppstart(struct tty *tp)
{
    if (tp->t_oproc != nullptr)
        tp->t_oproc(tp);
    return 0;
}

void pppgetm(struct ppp_softc *sc)
{
    // Extends the chain until it holds a frame of the current MRU, 1506 bytes for 1500. If
    // allocation fails the chain just stays shorter; store and frame_begin call this again when
    // they run out.
    size_t want = static_cast<size_t>(__atomic_load_n(&sc->sc_mru, __ATOMIC_ACQUIRE)) + kFrameSlack;
    struct mbuf **tailp = &sc->sc_m;
    while (*tailp != nullptr)
        tailp = &(*tailp)->m_next;
    while (chain_room(sc->sc_m) < want) {
        // Only the head of an empty chain gets a packet header; appended buffers are plain.
        struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, sc->sc_m == nullptr ? M_PKTHDR : 0);
        if (m == nullptr)
            return;
        m->m_len = 0;
        *tailp = m;
        tailp = &m->m_next;
    }
}

void zyx_pppframeinput(const uint8_t *buf, int count, struct tty *tp, int from_rint)
{
    struct ppp_softc *sc = unit_of(tp);
    if (sc == nullptr || count <= 0)
        return;
    int i = 0;
    // Flow control applies to bytes that pppinput delivers one at a time, so looking at the first
    // byte is enough. A stop or start character is consumed here and never reaches the deframer.
    if (from_rint && (tp->t_iflag & TTY_IXON)) {
        if (buf[0] == tp->t_stopc) {
            tp->t_state |= TS_TTSTOP;
            return;
        }
        if (buf[0] == tp->t_startc) {
            tp->t_state &= ~TS_TTSTOP;
            if (tp->t_oproc != nullptr)
                tp->t_oproc(tp);
            return;
        }
    }
    note_first_byte(sc, buf[0]);
    __atomic_fetch_add(&tk_nin, static_cast<uint64_t>(count), __ATOMIC_RELAXED);
    ppp_count(&sc->sc_stats.ppp_ibytes, static_cast<uint32_t>(count));
    uint32_t rmap = sc->sc_rasyncmap;
    for (; i < count; i++) {
        uint8_t c = buf[i];
        // Tested before the escape state, so a flag ends the frame even right after an escape, and
        // ends flushing too.
        if (c == PPP_FLAG) {
            frame_end(sc);
            continue;
        }
        uint32_t f = ppp_flags(sc);
        // Raw control characters in the receive map are taken as inserted by the line and dropped
        // before unescaping. With bit 17 set a bare 0x11 vanishes, while the pair 7d 31 still
        // yields 0x11.
        if ((f & SC_FLUSH) || (c < 0x20 && (rmap & (1u << c))))
            continue;
        if (f & SC_ESCAPED) {
            ppp_flags_clear(sc, SC_ESCAPED);
            c ^= PPP_TRANS;
        } else if (c == PPP_ESCAPE) {
            ppp_flags_set(sc, SC_ESCAPED);
            continue;
        }
        if (!frame_byte(sc, c))
            discard(sc);
    }
}

int pppinput(int c, struct tty *tp)
{
    uint8_t b = static_cast<uint8_t>(c);
    zyx_pppframeinput(&b, 1, tp, 1);
    return 0;
}

int zyxppp_scrawbuf(struct ppp_softc *sc, int which)
{
    // The reader sizes its own buffer (it follows the MRU there); output writes straight
    // from the tty's list, so there is nothing else to size.
    (void)which;
    // Fails only while a reader exists that has no buffer yet.
    return sc->sc_rawin != nullptr || sc->sc_reader_tid < 0 ? 0 : -1;
}

int pppopen(struct ppp_softc *sc, struct tty *tp, struct serial_line *line)
{
    struct lwp *l = curlwp;
    if (int err = superuser(l))
        return err;
    if (tp == nullptr && (tp = ttymalloc()) == nullptr)
        return ENOMEM;
    tp->t_linesw = &ppp_disc;
    tp->t_sc = sc;
    tp->t_oproc = zyxtty_output;
    tp->t_ospeed = serial_line_speed(line);
    sc->sc_devp = tp;
    sc->sc_line = line;
    sc->sc_ilen = 0;
    sc->sc_m = nullptr;
    sc->sc_outm = nullptr;
    std::memset(sc->sc_asyncmap, 0, sizeof sc->sc_asyncmap);
    // Until other maps are set, all control characters are escaped, plus 0x7d and 0x7e: bits 29
    // and 30 of word 3 stand for 96 + 29 = 125 and 96 + 30 = 126.
    sc->sc_asyncmap[0] = 0xffffffffu;
    sc->sc_asyncmap[3] = 0x60000000u;
    sc->sc_rasyncmap = 0;
    sc->sc_start = pppasyncstart;
    sc->sc_relinq = pppasyncrelinq;
    pppgetm(sc);
    int tid = -1;
    // The reader uses the line, the tty link and the input chain as soon as it runs, so they are
    // set up before this call. On failure the links are undone again and the line is not closed
    // here.
    if (int err = nw_pthread_create(&tid, nullptr, reader_main, sc, WT_FLOW, reader_init, sc)) {
        sc->sc_devp = nullptr;
        sc->sc_line = nullptr;
        sc->sc_start = nullptr;
        sc->sc_relinq = nullptr;
        tp->t_sc = nullptr;
        m_freem(sc->sc_m);
        sc->sc_m = nullptr;
        return err;
    }
    sc->sc_reader_tid = tid;
    bpf_change_type(&sc->sc_if, kDltPppSerial, PPP_HDRLEN);
    if_flags_set(&sc->sc_if, IFF_RUNNING);
    sc->sc_if.if_baudrate = static_cast<uint64_t>(tp->t_ospeed);
    ttyflush(tp, TTY_FLUSH_READ | TTY_FLUSH_WRITE);
    ppp_mpflags_clear(sc, SC_MP_LINKDOWN | SC_MP_EOF);
    return 0;
}

void zyxppp_ttydetach(struct ppp_softc *sc, int freetty)
{
    // The reader goes first: it reads from the line into sc_rawin, so neither may be released
    // while it runs.
    if (sc->sc_reader_tid >= 0) {
        (void)nw_pthread_reap(sc->sc_reader_tid);
        sc->sc_reader_tid = -1;
    }
    if (sc->sc_line != nullptr) {
        serial_line_close(sc->sc_line);
        sc->sc_line = nullptr;
    }
    if (sc->sc_rawin != nullptr)
        free_bsd(sc->sc_rawin, M_DEVBUF);
    sc->sc_rawin = nullptr;
    sc->sc_rawin_size = 0;
    if (sc->sc_ctl != nullptr)
        pppmgr_line_gone(sc->sc_ctl);
    ppp_mpflags_set(sc, SC_MP_LINKDOWN);
    ppp_mpflags_clear(sc, SC_MP_EOF);
    if (freetty && sc->sc_devp != nullptr) {
        // The tty's link is cleared before it is freed, and the unit's pointer after, leaving no
        // reference in either direction.
        sc->sc_devp->t_sc = nullptr;
        ttyfree(sc->sc_devp);
        sc->sc_devp = nullptr;
    }
}

void pppasyncrelinq(struct ppp_softc *sc)
{
    bpf_change_type(&sc->sc_if, 0, 0);
    if (sc->sc_outm != nullptr) {
        m_freem(sc->sc_outm);
        sc->sc_outm = nullptr;
    }
    if (sc->sc_m != nullptr) {
        m_freem(sc->sc_m);
        sc->sc_m = nullptr;
    }
    // sc_mc pointed into the chain just freed.
    sc->sc_mc = nullptr;
    sc->sc_start = nullptr;
}

int pppclose(struct tty *tp, int)
{
    ttyflush(tp, TTY_FLUSH_READ | TTY_FLUSH_WRITE);
    tp->t_linesw = nullptr;
    auto *sc = static_cast<struct ppp_softc *>(tp->t_sc);
    if (sc == nullptr) {
        ttyfree(tp);
        return 0;
    }
    // The unit belongs to another tty by now and is left alone.
    if (sc->sc_devp != tp)
        return 0;
    // From here unit_of finds no unit for this tty, so input still arriving from the reader is
    // dropped while the teardown proceeds.
    tp->t_sc = nullptr;
    if (!ppp_head_carried(sc))
        zyx_ifdetach(sc);
    // Must precede pppasyncrelinq: it ends the reader, which fills the input chain that call
    // frees. It also frees tp, which may not be used afterwards; the unit itself goes last.
    zyxppp_ttydetach(sc, 1);
    pppasyncrelinq(sc);
    pppdealloc(sc);
    return 0;
}

int pppread(struct tty *tp, struct uio *uio, int)
{
    struct ppp_softc *sc = unit_of(tp);
    if (sc == nullptr)
        return 0;
    // One read takes one packet. What does not fit the caller's buffer is freed with it, and an
    // empty queue gives EWOULDBLOCK or a read of zero bytes, depending on TS_ASYNC.
    struct mbuf *m = ppp_pktq_get(&sc->sc_rcvq);
    if (m == nullptr)
        return (tp->t_state & TS_ASYNC) ? EWOULDBLOCK : 0;
    int err = 0;
    for (struct mbuf *n = m; n != nullptr && err == 0 && uio->uio_resid > 0; n = n->m_next) {
        size_t k = static_cast<size_t>(n->m_len) < uio->uio_resid ? static_cast<size_t>(n->m_len) : uio->uio_resid;
        err = uiomove(mtod(n, void *), k, uio);
    }
    m_freem(m);
    return err;
}

int pppwrite(struct tty *tp, struct uio *uio, int)
{
    if (tp->t_linesw != &ppp_disc)
        return EINVAL;
    struct ppp_softc *sc = unit_of(tp);
    if (sc == nullptr)
        return EIO;
    size_t n = uio->uio_resid;
    // The size is checked before anything is allocated for the frame.
    if (n < PPP_HDRLEN || n > if_mtu_get(&sc->sc_if) + PPP_HDRLEN)
        return EMSGSIZE;
    struct mbuf *m = ppp_frame_from_uio(uio, n);
    if (m == nullptr)
        return ENOBUFS;
    uint8_t sa[16] = {16, 0};   // AF_UNSPEC, the header in the address's data
    // The four header bytes travel in the address, after its length and family bytes, and are then
    // cut from the packet so that they are not sent twice.
    std::memcpy(sa + 2, mtod(m, uint8_t *), PPP_HDRLEN);
    m_adj(m, PPP_HDRLEN);
    return ppp_output_ownline(sc, m, reinterpret_cast<const struct sockaddr *>(sa));
}

// Feeds a packet from the PPPIOCINJECT command to input as if the line had brought it. The mbuf is
// consumed in every case, and a refused packet also returns 0.
int ppp_inject(struct ppp_softc *sc, struct mbuf *m)
{
    if (m == nullptr)
        return 0;
    if (m->m_pkthdr.len == 0) {
        m_freem(m);
        return 0;
    }
    bool debug = debugging(sc);
    uint8_t first = mtod(m, uint8_t *)[0];
    if (first != PPP_ALLSTATIONS) {
        if (ppp_flags(sc) & SC_REJ_COMP_AC) {
            if (debug)
                printf("%s: garbage received: 0x%x (need 0xFF)\n", sc->sc_if.if_xname, first);
            m_freem(m);
            return 0;
        }
        m = m_prepend(m, 2, M_DONTWAIT);
        if (m == nullptr)
            return 0;
        mtod(m, uint8_t *)[0] = PPP_ALLSTATIONS;
        mtod(m, uint8_t *)[1] = PPP_UI;
    }
    if (m->m_len < 3 && (m = m_pullup(m, m->m_pkthdr.len < 3 ? m->m_pkthdr.len : 3)) == nullptr)
        return 0;
    if (m->m_pkthdr.len >= 3 && (mtod(m, uint8_t *)[2] & 1)) {
        // A one-byte protocol field: its high byte goes in front of it.
        struct mbuf *n = m_prepend(m, 1, M_DONTWAIT);
        if (n == nullptr)
            return 0;
        m = n;
        uint8_t *p = mtod(m, uint8_t *);
        p[0] = PPP_ALLSTATIONS;
        p[1] = PPP_UI;
        p[2] = 0x00;
    }
    // A packet too short is still owned here and must be freed; a failed pull-up has already freed
    // it and left null.
    if (m->m_pkthdr.len < PPP_HDRLEN || (m = m_pullup(m, PPP_HDRLEN)) == nullptr) {
        if (m != nullptr)
            m_freem(m);
        return 0;
    }
    uint8_t *h = mtod(m, uint8_t *);
    if (!(h[3] & 1)) {
        if (debug)
            printf("%s: bad protocol %x\n", sc->sc_if.if_xname, ppph_protocol(h));
        m_freem(m);
        return 0;
    }
    // The allowance is 4 and not the deframer's 6, because an injected packet carries no check
    // sequence.
    if (m->m_pkthdr.len > __atomic_load_n(&sc->sc_mru, __ATOMIC_ACQUIRE) + PPP_HDRLEN) {
        if (debug)
            printf("%s: packet too big\n", sc->sc_if.if_xname);
        m_freem(m);
        return 0;
    }
    int len = m->m_pkthdr.len;
    m = m_pullup(m, len < MHLEN ? len : MHLEN);
    if (m == nullptr)
        return 0;
    ppp_count(&sc->sc_stats.ppp_ibytes, static_cast<uint32_t>(len));
    if (ppp_flags(sc) & SC_LOG_RAWIN)
        dump_rows(sc, m);
    // Injected packets do not pass through the deframer, so no loss is reported with them.
    ppppktin(sc, m, 0);
    return 0;
}

// Reading a map is open to any caller, while setting one needs superuser. Values are copied with
// memcpy, and commands not listed go to pppioctl.
int ppptioctl(struct tty *tp, unsigned long cmd, void *data, int flag, struct lwp *l)
{
    struct ppp_softc *sc = unit_of(tp);
    if (sc == nullptr)
        return PPP_EPASSTHROUGH;
    uint32_t v;
    switch (static_cast<uint32_t>(cmd)) {
    case PPPIOCGASYNCMAP:
        std::memcpy(data, &sc->sc_asyncmap[0], sizeof(uint32_t));
        return 0;
    case PPPIOCSASYNCMAP:
        if (int err = superuser(l))
            return err;
        // Only the word for 0x00 to 0x1f changes; the other words keep their bits.
        std::memcpy(&sc->sc_asyncmap[0], data, sizeof(uint32_t));
        return 0;
    case PPPIOCGXASYNCMAP:
        std::memcpy(data, sc->sc_asyncmap, sizeof sc->sc_asyncmap);
        return 0;
    case PPPIOCSXASYNCMAP:
        if (int err = superuser(l))
            return err;
        std::memcpy(sc->sc_asyncmap, data, sizeof sc->sc_asyncmap);
        // Escaping flips bit 0x20, so 0x31 would go out as the control character 0x11, and 0x5e as
        // 0x7e, which the receiver would take for a flag.
        sc->sc_asyncmap[1] = 0;              // 0x20-0x3f are never escaped
        sc->sc_asyncmap[2] &= ~0x40000000u;  // nor is 0x5e
        sc->sc_asyncmap[3] |= 0x60000000u;   // 0x7d and 0x7e always are
        return 0;
    case PPPIOCGRASYNCMAP:
        std::memcpy(data, &sc->sc_rasyncmap, sizeof(uint32_t));
        return 0;
    case PPPIOCSRASYNCMAP:
        if (int err = superuser(l))
            return err;
        std::memcpy(&v, data, sizeof v);
        sc->sc_rasyncmap = v;
        return 0;
    case PPPIOCINJECT:
        return ppp_inject(sc, *static_cast<struct mbuf **>(data));
    default:
        return pppioctl(sc, cmd, data, flag, l);
    }
}

}  // extern "C"
