#!/usr/bin/python3
"""Judges the SACK exchange in a capture of one bulk transfer each way between the manager
(192.0.2.2) and Linux (192.0.2.1), from tshark's fields (relative sequence numbers):

    tcp_sack_judge.py TSHARK PCAP

For the manager's data: how many of Linux's ACKs carry SACK blocks, how many segments the
manager resent, how many of those started at the edge of a hole Linux's latest SACK showed
(the cumulative ACK or a block's right edge), and how many lay wholly inside data Linux had
SACKed. Retransmissions after a retransmission time-out are counted apart: the timer's go-back
resends from the cumulative ACK onwards with the SACK view forgotten (the receiver may have
reneged), so they are no SACK-steered retransmissions. For Linux's data: how many of the manager's ACKs carry SACK blocks, and how many of
those blocks break the rules (more than three, empty, overlapping, or below the ACK where
they are no D-SACK first block), and the manager's frames tshark finds malformed or with bad
checksums. One "name value" line each.
"""
import subprocess
import sys

OURS, LINUX = "192.0.2.2", "192.0.2.1"

# The least retransmission time-out is 1 s: a retransmission after this long with nothing sent
# on its connection is the timer's (the margin is for the capture's timestamps).
TIMEOUT_GAP_S = 0.9


def rows(tshark, pcap):
    out = subprocess.run([tshark, "-r", pcap, "-Y", "tcp", "-T", "fields", "-E", "separator=|", "-e", "ip.src",
                          "-e", "tcp.stream", "-e", "tcp.seq", "-e", "tcp.len", "-e", "tcp.ack", "-e", "tcp.flags.ack",
                          "-e", "tcp.options.sack_le", "-e", "tcp.options.sack_re", "-e", "frame.time_relative"],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        f = line.split("|")
        if len(f) < 9 or not f[2]:
            continue
        le = [int(x) for x in f[6].split(",") if x]
        re_ = [int(x) for x in f[7].split(",") if x]
        yield f[0], int(f[1]), int(f[2]), int(f[3] or 0), int(f[4] or 0), list(zip(le, re_)), float(f[8] or 0)


def main():
    tshark, pcap = sys.argv[1], sys.argv[2]
    # Per stream: the data sender's highest sequence sent; the receiver's latest ACK and
    # SACK blocks, and everything it has SACKed above the ACK.
    high = {}
    latest = {}
    sacked = {}
    # Per stream: when the manager last sent data, and the end of a time-out's go-back.
    last_sent = {}
    goback_until = {}
    n = dict(linux_sack_acks=0, our_rexmit=0, our_rexmit_at_hole=0, our_rexmit_sacked=0, our_rexmit_after_timeout=0,
             our_sack_acks=0, our_bad_blocks=0, our_data=0, linux_data=0)
    for src, st, seq, ln, ack, blocks, t in rows(tshark, pcap):
        if ln > 0:
            key = (st, src)
            n["our_data" if src == OURS else "linux_data"] += 1
            if src == OURS:
                resent = key in high and seq + ln <= high[key]
                if resent and t - last_sent.get(key, t) >= TIMEOUT_GAP_S:
                    goback_until[key] = high[key]
                last_sent[key] = t
                if resent and seq < goback_until.get(key, 0):
                    n["our_rexmit_after_timeout"] += 1
                elif resent:
                    n["our_rexmit"] += 1
                    cum, bl = latest.get(key, (0, []))
                    if seq == cum or any(seq == r for _, r in bl):
                        n["our_rexmit_at_hole"] += 1
                    if any(l <= seq and seq + ln <= r for l, r in sacked.get(key, [])):
                        n["our_rexmit_sacked"] += 1
            high[key] = max(high.get(key, 0), seq + ln)
            continue
        # A pure ACK: of the other side's data.
        key = (st, OURS if src == LINUX else LINUX)
        if src == LINUX:
            if blocks:
                n["linux_sack_acks"] += 1
            latest[key] = (ack, blocks)
            kept = [(l, r) for l, r in sacked.get(key, []) if r > ack]
            kept += [(l, r) for l, r in blocks if l >= ack]
            sacked[key] = kept
        else:
            if not blocks:
                continue
            n["our_sack_acks"] += 1
            bad = len(blocks) > 3
            for i, (l, r) in enumerate(blocks):
                if l >= r:
                    bad = True
                elif l < ack and not (i == 0):
                    bad = True
            above = sorted((l, r) for i, (l, r) in enumerate(blocks) if l >= ack)
            for (l1, r1), (l2, r2) in zip(above, above[1:]):
                if l2 < r1:
                    bad = True
            if bad:
                n["our_bad_blocks"] += 1
                print("bad", ack, blocks, flush=True)
    broken = subprocess.run([tshark, "-r", pcap, "-o", "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE", "-Y",
                             "ip.src==%s && (_ws.malformed || tcp.checksum.status == 0 || ip.checksum.status == 0)" % OURS,
                             "-T", "fields", "-e", "frame.number"], capture_output=True, text=True, check=True).stdout
    n["our_broken_frames"] = len(broken.split())
    for k, v in n.items():
        print(k, v, flush=True)


if __name__ == "__main__":
    main()
