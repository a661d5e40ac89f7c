#!/usr/bin/env python3
"""Writes the seed corpus of shared_mem_region_fuzzer (corpus/shared_mem_region
beside this script) in the fuzzer's input shape: the layout of the region
(limits, committed pages, records or raw bytes, header fields, journal,
control page, locks), then actions. Sound regions (empty, with records,
wrapped, a growth half done) and broken ones (offsets past the end, length
words past the end, negative sizes, an unterminated folder, counts and locks
that another process wrote). Run it again after changing that shape; the
files are kept in the repository."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "shared_mem_region")

PAGE = 4096
HEADER = 40

# Limits indexes: regions of 4096, 12288, 32768 and 122880 bytes, and the
# settings' default (1047552 in the test stage).
L4K, L12K, L32K, L120K, LDEFAULT = range(5)
REGION = {L4K: 4096, L12K: 12288, L32K: 32768, L120K: 122880, LDEFAULT: 1047552}
MOST_COMMITTED = 32 * PAGE

# Actions.
OPEN, POST, RECEIVE_EX, RECEIVE, NEXT_SIZE, DRAIN, SPOIL, CLOSE = range(8)
# Header words a spoil names, then the length words at the read and the write offset.
MAGIC, THREAD, WRITERS, CAPACITY, MAX_SIZE, LIMIT, READ, WRITE, GROWING, ANNOUNCED = range(10)
LENGTH_AT_READ, LENGTH_AT_WRITE = 10, 11
# ... a lock's kind (server, read, write, announce), and the word of the
# read, write or announce lock (odd: its holder died; even: names the caller).
SERVER_KIND, READ_KIND, WRITE_KIND, ANNOUNCE_KIND = 12, 13, 14, 15
READ_WORD, WRITE_WORD, ANNOUNCE_WORD = 16, 17, 18
# Lock spoils.
KEEP, KIND, DEAD_HOLDER, NAMES_CALLER, OWNER_FIELDS, LINKS = range(6)


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


class Layout:
    """The layout bytes; each field is derived unless given."""

    def __init__(self, limits=L4K, pages=1, tail=0, below=0):
        self.limits, self.pages, self.tail, self.below = limits, pages, tail, below
        self.records = None  # (start, [lengths], (index, word) or None)
        self.raw = (0, b"", 0, 0)  # at, bytes, start, end (raw mode)
        self.fields = {}  # header word index: ("raw", v) | ("near4", d) | ("near", d)
        self.journal = b"\x00"
        self.control = 0
        self.control_bytes = b""
        self.locks = None  # four (mode, bytes) for serverLife, readLock, writeLock, announceLock

    def committed(self):
        most = min(REGION[self.limits], MOST_COMMITTED)
        return PAGE * (1 + (self.pages - 1) % (most // PAGE))

    def capacity(self):
        below = self.below
        return max(8, ((self.committed() - HEADER) & ~3) - 4 * (below % 64) - PAGE * (below // 64))

    def encode(self):
        out = u8(self.limits) + u8(self.pages - 1) + u8(self.tail) + u8(self.below)
        if self.records is not None:
            start, lengths, corrupt = self.records
            out += u8(1) + u32(start // 4) + u8(len(lengths))
            out += b"".join(u16(n) for n in lengths)
            out += u8(0xFF) if corrupt is None else u8(corrupt[0]) + u32(corrupt[1])
        else:
            at, data, start, end = self.raw
            out += u8(0) + u32(at) + u16(len(data)) + data + u32(start // 4) + u32(end // 4)
        for word in range(8):
            kind, value = self.fields.get(word, ("derived", 0))
            if kind == "derived":
                out += u8(0)
            elif kind == "raw":
                out += u8(1) + u32(value)
            elif kind == "near4":
                out += u8(2) + u8(value)
            else:
                out += u8(3) + u8(value)
        out += self.journal
        control = self.control | (32 if self.locks else 0)
        out += u8(control) + self.control_bytes
        if self.locks:
            for mode, data in self.locks:
                out += u8(mode) + data
        return out


def actions(*steps):
    return b"".join(steps)


def post(*lengths):
    return u8(POST) + u8(len(lengths) - 1) + b"".join(u16(n) for n in lengths)


def spoil(what, value):
    return u8(SPOIL) + u8(what) + u32(value)


def receive(size):
    return u8(RECEIVE) + u16(size)


# A drain takes the records by ReceiveMessageEx (a bit 1 of its byte) or
# ReceiveMessage (a bit 0), bit i for the records i, i + 8, ...
DRAIN_ALL = u8(DRAIN) + u8(0x55)
# Posts and receives of every kind with the client open, then a new client.
TRAFFIC_ON = actions(u8(RECEIVE_EX), post(5), post(100, 3, 0), u8(NEXT_SIZE), receive(4), receive(200), post(4000),
                     post(8000, 191), DRAIN_ALL, post(1), u8(CLOSE), u8(OPEN), post(7), DRAIN_ALL)
TRAFFIC = u8(OPEN) + TRAFFIC_ON


def seeds():
    s = {}

    s["empty"] = Layout().encode() + TRAFFIC
    s["empty_default_region"] = Layout(LDEFAULT, pages=1).encode() + TRAFFIC

    with_records = Layout(L32K, pages=4)
    with_records.records = (0, [0, 1, 2, 3, 4, 100, 4000, 7], None)
    s["records"] = with_records.encode() + TRAFFIC

    full = Layout(L4K)
    full.records = (0, [1000, 1000, 1000, 1000], None)  # 4016 of 4056 bytes
    s["records_full"] = full.encode() + actions(u8(OPEN), post(40), post(30), DRAIN_ALL, post(4048), DRAIN_ALL)

    wrapped = Layout(L12K, pages=3)
    cap = wrapped.capacity()
    wrapped.records = (cap - 8, [20, 3000, 50, 0, 4000], None)
    s["records_wrapped"] = wrapped.encode() + TRAFFIC
    growable = Layout(LDEFAULT, pages=3)
    cap = growable.capacity()
    growable.records = (cap - 8, [20, 3000, 50, 0, 4000], None)
    s["records_wrapped_grown"] = growable.encode() + actions(u8(OPEN), post(8000), post(8000, 8000), DRAIN_ALL,
                                                             post(60000), post(3), DRAIN_ALL)

    # The length word takes the last 4 bytes; a record ends exactly at the end.
    edge = Layout(L4K)
    cap = edge.capacity()
    edge.records = (cap - 4, [8, cap - 4 - 8 - 4 - 20 - 100, 20], None)
    s["records_at_the_end"] = edge.encode() + TRAFFIC

    # A growth half done: the records that wrap move up by a page and 40
    # bytes; a fifth of them have moved.
    growing = Layout(L32K, pages=8, below=64 * 2 + 10)
    cap = growing.capacity()
    growing.records = (cap - 2000, [500, 700, 300, 90, 1200, 10], None)
    room = growing.committed() - HEADER - cap
    distance = min(room, PAGE + 40)
    growing.journal = u8(1) + u16(distance // 4 - 1) + u8(51)
    s["growth_half_done"] = growing.encode() + TRAFFIC
    s["growth_half_done_posted_first"] = growing.encode() + actions(u8(OPEN), post(12), DRAIN_ALL)
    unmoved = Layout(L32K, pages=8, below=64 * 2 + 10)
    unmoved.records = growing.records
    unmoved.journal = u8(1) + u16(distance // 4 - 1) + u8(0)
    s["growth_just_begun"] = unmoved.encode() + TRAFFIC
    nonsense = Layout(L32K, pages=8, below=64)
    nonsense.records = (0, [10, 20], None)
    nonsense.journal = u8(2) + u32(8000) + u32(4000) + u32(-4) + u32(9000) + u32(1)
    s["growth_journal_nonsense"] = nonsense.encode() + TRAFFIC
    beyond = Layout(L32K, pages=2, below=10)
    beyond.records = (0, [10], None)
    # growFrom and growRead as the header says, growTo far past the committed bytes
    beyond.journal = u8(3) + u8(0) + u8(0) + u8(1) + u32(0x7FFFFFF0) + u8(0) + u8(0)
    s["growth_journal_past_the_end"] = beyond.encode() + TRAFFIC

    # Offsets past the end.
    for name, word, value in (
        ("read_offset_past_the_end", READ, 5000),
        ("read_offset_at_the_capacity", READ, 4056),
        ("write_offset_past_the_end", WRITE, 0x7FFFFFFC),
        ("read_offset_negative", READ, -4),
        ("write_offset_unaligned", WRITE, 13),
        ("capacity_past_the_committed", CAPACITY, 8000),
        ("capacity_past_the_view", CAPACITY, 0x7FFFFFF0),
        ("capacity_negative", CAPACITY, -40),
        ("capacity_unaligned", CAPACITY, 4054),
        ("max_size_negative", MAX_SIZE, -4096),
        ("max_size_below_a_page", MAX_SIZE, 100),
        ("max_size_past_the_region", MAX_SIZE, 0x7FFFF000),
        ("magic_wrong", MAGIC, 0x12345678),
        ("server_gone", THREAD, 0),
        ("writers_at_the_top", WRITERS, 0x7FFFFFFF),
        ("writers_at_the_bottom", WRITERS, -0x80000000),
        ("limit_reached", LIMIT, 1),
    ):
        layout = Layout(L4K)
        layout.records = (0, [5, 6], None)
        layout.fields[word] = ("raw", value)
        s[name] = layout.encode() + TRAFFIC

    # Length words past the end, negative, longer than what was written.
    for name, index, word in (
        ("length_past_the_end", 1, 0x7FFFFFF0),
        ("length_just_past_the_area", 0, 4053),
        ("length_negative", 1, -1),
        ("length_past_what_was_written", 2, 500),
    ):
        layout = Layout(L4K)
        layout.records = (0, [5, 6, 7], (index, word))
        s[name] = layout.encode() + TRAFFIC
    behind = Layout(L12K, pages=3)
    behind.records = (0, [5, 6, 7], (1, 9000))  # valid once enough has been posted behind it
    s["length_valid_after_posts"] = behind.encode() + actions(u8(OPEN), post(8000), post(1000), DRAIN_ALL)

    raw = Layout(L12K, pages=3)
    raw.raw = (0, bytes(range(256)) * 4, 0, 1024)
    s["raw_bytes"] = raw.encode() + TRAFFIC
    unaligned = Layout(LDEFAULT, pages=3, tail=0xC5)
    unaligned.records = (0, [5, 6], None)
    s["committed_unaligned"] = unaligned.encode() + TRAFFIC

    # The control page: an unterminated folder, another folder, its magic
    # values, the announce flag.
    folder = Layout(L4K)
    folder.control = 4 | 8
    folder.control_bytes = u8(192) + b"f" * 192
    s["folder_unterminated"] = folder.encode() + TRAFFIC
    other = Layout(L4K)
    other.control = 4
    other.control_bytes = u8(4) + b"/tmp"
    s["folder_elsewhere"] = other.encode() + TRAFFIC
    control = Layout(L4K)
    control.control = 1 | 2 | 16
    control.control_bytes = u32(0x04ACD1C1) + u32(4096) + u32(1)
    s["control_magic_wrong"] = control.encode() + TRAFFIC

    # Locks another process wrote: kinds whose code stops the process or
    # waits otherwise, a holder that died, a word naming the caller.
    def lock(mode, *values):
        return (mode, b"".join(values))

    for name, locks in (
        ("locks_of_other_kinds", [lock(KIND, u32(48 | 128)), lock(KIND, u32(256)), lock(KIND, u32(64 | 128)),
                                  lock(KIND, u32(0))]),
        ("lock_of_another_kind_to_post", [lock(KEEP), lock(KEEP), lock(KIND, u32(32 | 16 | 128)), lock(KEEP)]),
        ("lock_to_announce_of_another_kind", [lock(KEEP), lock(KEEP), lock(KEEP), lock(KIND, u32(256))]),
        ("server_lock_of_another_kind", [lock(KIND, u32(32 | 16 | 128)), lock(KEEP), lock(KEEP), lock(KEEP)]),
        ("locks_of_dead_holders", [lock(KEEP), lock(DEAD_HOLDER, u32(4000000)), lock(DEAD_HOLDER, u32(0x80000001)),
                                   lock(DEAD_HOLDER, u32(0))]),
        ("locks_naming_the_caller", [lock(KEEP), lock(NAMES_CALLER, u8(0)), lock(NAMES_CALLER, u8(1)),
                                     lock(NAMES_CALLER, u8(0))]),
        ("locks_unrecoverable", [lock(OWNER_FIELDS, u32(0x7FFFFFFF), u32(1), u32(1)),
                                 lock(OWNER_FIELDS, u32(0x7FFFFFFE), u32(0), u32(0)),
                                 lock(OWNER_FIELDS, u32(0x7FFFFFFF), u32(5), u32(9)), lock(KEEP)]),
        ("locks_with_links", [lock(LINKS, u16(7), u16(1), b"", b""), lock(LINKS, u16(0), u16(0), u32(0), u32(8)),
                              lock(LINKS, u16(0), u16(0), u32(0xFFFFFFFF), u32(0xFFFFFFFF)), lock(KEEP)]),
    ):
        layout = Layout(L4K)
        layout.records = (0, [5, 6], None)
        layout.locks = locks
        s[name] = layout.encode() + TRAFFIC

    # Locks changed once the client is open.
    for name, changes in (
        ("server_lock_reshaped_after_the_open", [spoil(SERVER_KIND, 32 | 16 | 128)]),
        ("write_lock_reshaped_after_the_open", [spoil(WRITE_KIND, 256)]),
        ("announce_lock_reshaped_after_the_open", [spoil(ANNOUNCE_KIND, 48 | 128)]),
        ("read_lock_reshaped_after_the_open", [spoil(READ_KIND, 64 | 128)]),
        ("lock_words_after_the_open", [spoil(READ_WORD, 1), spoil(WRITE_WORD, 8000001), spoil(ANNOUNCE_WORD, 0)]),
        ("read_lock_naming_the_caller_after_the_open", [spoil(READ_WORD, 0)]),
    ):
        layout = Layout(L12K, pages=3)
        layout.records = (0, [5, 6], None)
        s[name] = layout.encode() + actions(u8(OPEN), post(9), *changes) + TRAFFIC_ON

    # Changes while the channel runs.
    running = Layout(L12K, pages=3)
    running.records = (0, [5, 6, 7], None)
    s["spoiled_while_running"] = running.encode() + actions(
        u8(OPEN), post(10), u8(RECEIVE_EX), spoil(LENGTH_AT_READ, 0x7FFFFFF0), u8(RECEIVE_EX), post(20),
        spoil(CAPACITY, 0x7FFFFFF0), post(30), DRAIN_ALL, spoil(CAPACITY, 12248), spoil(GROWING, 1), post(4),
        DRAIN_ALL, spoil(LENGTH_AT_WRITE, 40), spoil(WRITE, 44), DRAIN_ALL)
    return s


def main():
    os.makedirs(OUT, exist_ok=True)
    for old in os.listdir(OUT):
        os.remove(os.path.join(OUT, old))
    for name, data in sorted(seeds().items()):
        assert len(data) <= 8192, name
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds()), OUT), file=sys.stderr)


if __name__ == "__main__":
    main()
