// Kernel-event filters of sockets: read, write and listen. Nothing in the stack arms them
// (the note run is empty); a module may.
#include "sys/kern/file.h"
#include "sys/socket/socket.h"

namespace {

struct socket *note_socket(struct knote *kn)
{
    return static_cast<struct socket *>(kn->kn_fp->f_data);
}

// Walks by the address of each link, so the first note needs no special case. An emptied list
// drops SB_KNOTE, and sowakeup then skips knote.
void unlink_note(struct sockbuf *sb, struct knote *kn)
{
    for (struct knote **kp = &sb->sb_klist; *kp != nullptr; kp = &(*kp)->kn_selnext) {
        if (*kp == kn) {
            *kp = kn->kn_selnext;
            break;
        }
    }
    if (sb->sb_klist == nullptr)
        sb->sb_flags &= ~SB_KNOTE;
}

// Listen notes use this too, as they hang on the receive buffer.
void filt_sordetach(struct knote *kn) { unlink_note(&note_socket(kn)->so_rcv, kn); }
void filt_sowdetach(struct knote *kn) { unlink_note(&note_socket(kn)->so_snd, kn); }

int filt_soread(struct knote *kn, long)
{
    struct socket *so = note_socket(kn);
    kn->kn_data = so->so_rcv.sb_cc;
    // End of input fires whatever the low mark says; kn_data still tells how many bytes are left
    // to read.
    if (so->so_state & SS_CANTRCVMORE) {
        kn->kn_flags |= EV_EOF;
        kn->kn_fflags = so->so_error;
        return 1;
    }
    if (so->so_error)
        return 1;
    // The note's own threshold replaces sb_lowat: with kn_sdata 100 and 40 bytes buffered it does
    // not fire, even if sb_lowat is 1.
    if (kn->kn_sfflags & NOTE_LOWAT)
        return kn->kn_data >= kn->kn_sdata;
    return kn->kn_data >= so->so_rcv.sb_lowat;
}

int filt_sowrite(struct knote *kn, long)
{
    struct socket *so = note_socket(kn);
    kn->kn_data = sbspace(&so->so_snd);
    if (so->so_state & SS_CANTSENDMORE) {
        kn->kn_flags |= EV_EOF;
        kn->kn_fflags = so->so_error;
        return 1;
    }
    if (so->so_error)
        return 1;
    // Free room means nothing before the connection stands. The error test comes first so that a
    // failed connect is still reported.
    if ((so->so_state & SS_ISCONNECTED) == 0 && (so->so_proto->pr_flags & PR_CONNREQUIRED))
        return 0;
    if (kn->kn_sfflags & NOTE_LOWAT)
        return kn->kn_data >= kn->kn_sdata;
    return kn->kn_data >= so->so_snd.sb_lowat;
}

int filt_solisten(struct knote *kn, long)
{
    struct socket *so = note_socket(kn);
    // Counts completed connections only; those on so_q0 cannot be accepted yet.
    kn->kn_data = so->so_qlen;
    return kn->kn_data > 0;
}

const struct filterops solisten_filtops = {1, nullptr, filt_sordetach, filt_solisten};
const struct filterops soread_filtops = {1, nullptr, filt_sordetach, filt_soread};
const struct filterops sowrite_filtops = {1, nullptr, filt_sowdetach, filt_sowrite};

}  // namespace

// Returns 1 for a filter it does not know, leaving note and list untouched. Otherwise the note
// goes to the front of the buffer's list, and SB_KNOTE makes sowakeup visit it.
extern "C" int soo_kqfilter(struct file *fp, struct knote *kn)
{
    auto *so = static_cast<struct socket *>(fp->f_data);
    struct sockbuf *sb;
    switch (kn->kn_filter) {
    case EVFILT_READ:
        kn->kn_fop = (so->so_options & SO_ACCEPTCONN) ? &solisten_filtops : &soread_filtops;
        sb = &so->so_rcv;
        break;
    case EVFILT_WRITE:
        kn->kn_fop = &sowrite_filtops;
        sb = &so->so_snd;
        break;
    default:
        return 1;
    }
    kn->kn_fp = fp;
    kn->kn_selnext = sb->sb_klist;
    sb->sb_klist = kn;
    sb->sb_flags |= SB_KNOTE;
    return 0;
}
