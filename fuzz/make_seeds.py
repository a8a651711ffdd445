#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz targets into corpus/<target>/.

The seeds are committed; run this again only to change them. Each seed is
one case a target's reader would write a test for; the fuzzer mutates from
there.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- black_rle: u16 destination length, a seed byte, the stream ---
def rle(name, length, stream, seed=0x5A):
    write("black_rle", name, struct.pack("<HB", length, seed) + bytes(stream))


def run(n):
    return [0, 0, 0] + list(struct.pack("<H", n))


rle("literal-run-literal", 9, [0x11, 0x22, 0x33] + run(1) + [0x44, 0x55, 0x66])
rle("run-past-end", 6, run(10))
rle("run-of-zero", 6, run(0) + [1, 2, 3, 4, 5, 6])
rle("run-little-endian", 800, [0, 0, 0, 0, 1] + [9, 9, 9])
rle("length-not-pixels", 7, [1, 2, 3, 4, 5, 6, 7, 8, 9])
rle("cut-in-literal", 30, [1, 2, 3, 4])
rle("cut-in-run", 30, [7, 7, 7, 0, 0, 0, 5])
# Long stretches of literals with a run at every place of a 32-pixel block,
# for the vector variants.
for at in (0, 1, 15, 16, 31, 47):
    lit = [((i * 37) % 255) + 1 for i in range(3 * at)]
    rest = [((i * 11) % 255) + 1 for i in range(3 * 80)]
    rle("block-run-at-%d" % at, 3 * 200, lit + run(3) + rest)
rle("long-runs", 3 * 70000 % 65536, run(65535) + [1, 1, 1] + run(65535))


# --- spice: flags (two bits of key kind per channel: 1 is the target's RSA
# key; bits 4 and 5 a good link put in front; bit 6 silence where a stream
# stops midway), u16 main length, four bytes of rhythm (the nibbles plus one
# are the sizes of the pieces the server sends), main stream, inputs stream ---
SPICE_MAGIC = 0x51444552


def link(error=0, caps=(0, 0), result=0, major=2, minor=2, size=None):
    common, channel = caps
    if size is None:
        size = 178 + 4 * (common + channel)
    reply = struct.pack("<I", error) + bytes(162) + struct.pack("<III", common, channel, 178)
    words = bytes(4 * (common + channel))
    return struct.pack("<IIII", SPICE_MAGIC, major, minor, size) + reply + words + struct.pack("<I", result)


def msg(kind, body, size=None):
    return struct.pack("<QHII", 0, kind, len(body) if size is None else size, 0) + body


def main_init(session=7, mouse=1):
    return msg(103, struct.pack("<8I", session, 1, 3, mouse, 0, 0, 0, 0))


set_ack = msg(3, struct.pack("<II", 5, 4))
ping = msg(4, struct.pack("<IQ", 9, 123456789))
ping_long = msg(4, struct.pack("<IQ", 9, 1) + bytes(8))
notify = msg(7, struct.pack("<QIIII", 0, 0, 0, 0, 5) + b"hello\0")
notify_unterminated = msg(7, struct.pack("<QIIII", 0, 0, 0, 0, 3) + b"abcX")
inputs_init = msg(101, struct.pack("<H", 0))
modifiers = msg(102, struct.pack("<H", 2))
motion_ack = msg(111, b"")


WHOLE = b"\xff\xff\xff\xff"  # pieces of 16 bytes


def spice(name, main, inputs=b"", flags=5, rhythm=WHOLE):
    write("spice", name, struct.pack("<BH", flags, len(main)) + rhythm + main + inputs)


spice("session", link() + main_init() + set_ack + ping + notify + msg(105, b"\1\2"),
      link() + inputs_init + set_ack + ping_long + modifiers + motion_ack + msg(200, b"xyz"))
spice("client-mouse-mode", link() + main_init(mouse=2) + ping, link() + ping + inputs_init)
spice("acks", link() + main_init() + set_ack + ping * 12, link() + inputs_init + set_ack + modifiers * 12)
spice("notify-unterminated", link() + main_init() + notify_unterminated, link())
spice("caps", link(caps=(2, 1)) + main_init(), link(caps=(1, 0)) + inputs_init)
spice("minor-1", link(minor=1) + main_init())
spice("reply-error", link(error=7))
spice("result-error", link(result=3))
spice("size-too-small", link(size=177))
spice("not-main-init-first", link() + set_ack)
spice("migrate", link() + main_init() + msg(1, b""), link())
spice("second-inputs-init", link() + main_init(), link() + inputs_init + inputs_init)
spice("short-ping", link() + main_init() + msg(4, b"\1\2\3\4", size=4))
spice("key-as-sent", link() + main_init(), link(), flags=0)
spice("key-ec", link(), flags=2)
# Bits 4 and 5: the target puts a good link in front; the streams are data
# messages only.
spice("linked-session", main_init() + set_ack + ping + notify, inputs_init + modifiers + ping,
      flags=0x30)
spice("key-too-short", link() + main_init(), link(), flags=1 | 3 << 2)
# Pieces of 1, 2, 3, ... bytes: a reader that takes what one read brings for
# the whole message.
spice("pieces", link() + main_init() + set_ack + ping + notify, link() + inputs_init + modifiers,
      rhythm=b"\x10\x32\x54\x76")
spice("byte-at-a-time", main_init() + ping, inputs_init, flags=0x30, rhythm=b"\0\0\0\0")
# Bit 6: the server falls silent where a stream stops midway; the session
# must end on the silence.
spice("silent-mid-header", main_init() + ping[:7], inputs_init, flags=0x70)
spice("silent-mid-body", main_init() + notify[:-3], inputs_init, flags=0x70, rhythm=b"\x21\x43\x65\x87")
spice("silent-mid-link", link()[:100], flags=0x45)
spice("silent-inputs-mid-body", main_init() + ping, inputs_init + modifiers[:-1], flags=0x70)


# --- ivshmem: pieces of header byte, descriptor sizes, bytes ---
def piece(data, fds=(), second=None):
    head = len(data) | len(fds) << 5 | (0x80 if second is not None else 0)
    sizes = list(fds) + ([second] if second is not None else [])
    return bytes([head] + sizes) + data


def item(v):
    return struct.pack("<q", v)


def ivshmem(name, *pieces):
    write("ivshmem", name, b"".join(pieces))


ivshmem("good", piece(item(0)), piece(item(7)), piece(item(-1), fds=[43]))
ivshmem("one-piece", piece(item(0) + item(7) + item(-1)[:7]), piece(item(-1)[7:], fds=[1]))
ivshmem("bytewise", *[piece(bytes([b]), fds=[10] if i == 23 else []) for i, b in
                      enumerate(item(0) + item(3) + item(1))])
ivshmem("fd-on-item-1", piece(item(0), fds=[5]), piece(item(7)), piece(item(-1)))
ivshmem("two-fds", piece(item(0)), piece(item(7)), piece(item(-1), fds=[5, 6]))
ivshmem("three-fds", piece(item(0)), piece(item(7)), piece(item(-1), fds=[5, 6, 7]))
ivshmem("two-messages", piece(item(0)), piece(item(7)), piece(item(-1), fds=[5], second=6))
ivshmem("replaced", piece(item(0)), piece(item(7)), piece(item(-1)[:4], fds=[5]),
        piece(item(-1)[4:], fds=[9]))
ivshmem("empty-object", piece(item(0)), piece(item(7)), piece(item(-1), fds=[0]))
ivshmem("no-descriptor", piece(item(0)), piece(item(7)), piece(item(-1)))
ivshmem("version-1", piece(item(1)), piece(item(7)), piece(item(-1), fds=[5]))
ivshmem("close-after-id", piece(item(0)), piece(item(7)))


# --- step: records of four bytes: how the number moves (bits 0-2: kept, +1,
# jump, back, high, 0, largest), a new region (bit 3), the format check's
# answer (bit 4), passes held less one (bits 5-7); which format fields change
# (type, compression, width, height, version, stride); two value bytes ---
KEEP, NEXT, JUMP, BACK, HIGH, ZERO, LARGEST = range(7)
REGION, ACCEPT = 0x08, 0x10
TYPE, COMP, WIDTH, HEIGHT, VERSION, STRIDE = 1, 2, 4, 8, 16, 32


def rec(how, flags=0, held=1, change=0, a=0, b=0):
    return bytes([how | flags | (held - 1) << 5, change, a, b])


def step(name, *records):
    write("step", name, b"".join(records))


step("good-frames", rec(NEXT, ACCEPT, 2), *[rec(NEXT, ACCEPT, 3) for _ in range(5)])
step("refused-type-held", rec(NEXT, 0, 8, TYPE, 7), rec(NEXT, 0, 8), rec(KEEP, 0, 8))
step("refused-then-good", rec(NEXT, 0, 4, TYPE | COMP, 0, 3), rec(NEXT, ACCEPT, 4, TYPE | COMP, 2, 0))
step("skips-and-back", rec(NEXT, ACCEPT), rec(JUMP, ACCEPT, 2, 0, 200), rec(BACK, ACCEPT, 2, 0, 9),
     rec(LARGEST, ACCEPT), rec(NEXT, ACCEPT, 3))
step("stride-alone", rec(NEXT, ACCEPT), rec(NEXT, ACCEPT, 2, STRIDE, 80), rec(NEXT, ACCEPT, 2, STRIDE, 64))
step("new-region-same-number", rec(NEXT, ACCEPT, 2), rec(KEEP, REGION | ACCEPT, 3),
     rec(KEEP, REGION, 3, TYPE, 0), rec(NEXT, REGION, 2))
step("formats-cycling", *[rec(NEXT, ACCEPT if i % 3 else 0, 2, WIDTH | HEIGHT | VERSION, i, 2 * i)
                          for i in range(1, 10)])
step("high-numbers", rec(HIGH, ACCEPT, 2, 0, 255, 255), rec(ZERO, ACCEPT, 2), rec(7, ACCEPT, 2, 0, 3))
