#!/usr/bin/env python3
"""Writes the seed corpora of proxy_reply_fuzzer and ntlm_challenge_fuzzer
(corpus/proxy_reply and corpus/ntlm_challenge beside this script), in the
input shape of proxy_script.h: switches, piece sizes, then what the fuzzer
reads. Run it again after changing that shape; the files are kept in the
repository."""

import base64
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CAP = 65536

NON_BLOCKING, SILENT = 1, 2
ENTRY_TUNNEL, ENTRY_LANE = 1 << 2, 2 << 2  # proxy_reply_fuzzer
TUNNEL = 4  # ntlm_challenge_fuzzer

# Buffer size indexes of proxy_reply_fuzzer.
BUFFER_2048, BUFFER_1, BUFFER_17, BUFFER_2047, BUFFER_2049 = 0, 1, 3, 5, 6


def piece_byte(size):
    """The byte for a piece of `size` bytes (1 to 128, or a multiple of 512)."""
    if 1 <= size <= 128:
        return size - 1
    assert size % 512 == 0 and 512 <= size <= 65024, size
    return size // 512 + 127


def split_bytes(*sizes):
    """Piece bytes whose first pieces have these sizes (each cut into what a byte can say)."""
    out = []
    for size in sizes:
        while size > 0:
            step = min(size, 65024)
            if step > 128:
                step = step // 512 * 512 if step >= 512 else 128
            out.append(piece_byte(step))
            size -= step
    return out


def pieces(sizes):
    assert len(sizes) < 256
    return bytes([len(sizes)] + list(sizes))


def padded_header(total, status="HTTP/1.1 200 Connection established", end=b"\r\n\r\n"):
    start = (status + "\r\nX-Padding: ").encode()
    return start + b"a" * (total - len(start) - len(end)) + end


def type2(flags=0xA2898205, nonce=bytes(range(0x11, 0x19)), target=None, offset=None, length=None):
    """A type-2 message; `target` is its target information, at 48 unless told."""
    target = target or b""
    if target:
        flags |= 0x00800000
    at = 48 if offset is None else offset
    size = len(target) if length is None else length
    body = b"NTLMSSP\0" + struct.pack("<IHHII", 2, 0, 0, 48, flags) + nonce + bytes(8)
    body += struct.pack("<HHI", size, size, at)
    return body + target


def av(pairs, closed=True):
    out = b"".join(struct.pack("<HH", i, len(v)) + v for i, v in pairs)
    return out + (struct.pack("<HH", 0, 0) if closed else b"")


TARGET = av([(2, "DOMAIN".encode("utf-16-le")), (1, "SERVER".encode("utf-16-le")),
             (7, struct.pack("<Q", 0x01D9A2B3C4D5E6F7))])


def write(folder, name, data):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def proxy_reply_seeds():
    ok = b"HTTP/1.1 200 Connection established\r\n\r\n"
    frame = b"\0\0\0\x05hello"
    basic = b'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="proxy"\r\n' \
            b"Content-Length: 12\r\n\r\naccess denied"
    ntlm = b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n" \
           b"Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n"
    chunked = b"HTTP/1.1 407 Proxy Authentication Required\r\nTransfer-Encoding: chunked\r\n\r\n" \
              b"5\r\nhello\r\n0\r\n\r\n"
    seeds = {
        "200": (0, BUFFER_2048, [], ok + frame),
        "200_tunnel_reader": (ENTRY_TUNNEL, BUFFER_2048, [], ok + frame),
        "200_lane_reader_non_blocking": (ENTRY_LANE | NON_BLOCKING, BUFFER_2048, [], ok + frame),
        "407_basic_with_body": (0, BUFFER_2048, [], basic),
        "407_ntlm_and_basic": (ENTRY_LANE, BUFFER_2048, [], ntlm + frame),
        "407_chunked_body": (ENTRY_TUNNEL, BUFFER_2048, [], chunked),
        "cr_out_of_turn": (0, BUFFER_2048, [], b"X\r\n\r\r\n\r\n\r\nrest"),
        "bare_lf_lines": (0, BUFFER_2048, [], b"HTTP/1.1 200 OK\n\n\r\n\r\nrest"),
        "closed_in_header": (0, BUFFER_2048, [], b"HTTP/1.1 20"),
        "silent_in_header": (SILENT, BUFFER_2048, [], b"HTTP/1.1 200 OK\r\n\r"),
        "silent_in_header_tunnel_reader": (SILENT | ENTRY_TUNNEL, BUFFER_2048, [], b"HTTP/1.1 200 OK\r\n"),
        "silent_after_header_lane_reader": (SILENT | ENTRY_LANE, BUFFER_2048, [], ok),
        "empty": (0, BUFFER_2048, [], b""),
        "one_byte_buffer": (0, BUFFER_1, [], ok + frame),
        "small_buffer_in_pieces": (NON_BLOCKING, BUFFER_17, split_bytes(*[3] * 20), ok + frame),
        "one_byte_pieces": (NON_BLOCKING, BUFFER_2048, [0], ok + frame),
        "nul_in_status_line": (0, BUFFER_2048, [], b"HTTP/1.1 200\0 OK\r\n\r\n" + frame),
    }
    # Around the reply buffer and around the cap, whole and in pieces that
    # cut the blank line and the bite of 2048 bytes.
    for total in (2046, 2047, 2048, 2049, 4097):
        for buffer, name in ((BUFFER_2048, ""), (BUFFER_2047, "_buffer_2047"), (BUFFER_2049, "_buffer_2049")):
            seeds["header_%d%s" % (total, name)] = (0, buffer, [], padded_header(total) + frame)
        seeds["header_%d_cut_before_its_end" % total] = (0, BUFFER_2048, split_bytes(total - 2),
                                                         padded_header(total) + frame)
    for total in (CAP - 1, CAP, CAP + 1):
        seeds["header_%d" % total] = (0, BUFFER_2048, [], padded_header(total) + frame)
        seeds["header_%d_tunnel_reader_cut_at_the_cap" % total] = (
            ENTRY_TUNNEL, BUFFER_2048, split_bytes(CAP - 3) + [0] * 8, padded_header(total) + frame)
    seeds["no_end_past_the_cap"] = (ENTRY_LANE, BUFFER_2048, [], b"HTTP/1.1 200 OK\r\n" + b"b" * CAP + b"\r\n\r\n")
    seeds["no_end_exactly_the_cap_silent"] = (SILENT, BUFFER_2048, [], b"HTTP/1.1 200 OK\r\n" + b"b" * (CAP - 17))
    # The header cut at every place, its blank line most of all.
    short = b"HTTP/1.1 200 OK\r\nA: b\r\n\r\n"
    for cut in range(1, len(short) + 1):
        seeds["blank_line_cut_at_%d" % cut] = (0, BUFFER_2048, split_bytes(cut), short + frame)
        seeds["blank_line_cut_at_%d_non_blocking" % cut] = (NON_BLOCKING | ENTRY_LANE, BUFFER_2048,
                                                          split_bytes(cut), short + frame)
    for name, (switches, buffer, sizes, stream) in seeds.items():
        write("proxy_reply", name, bytes([switches, buffer]) + pieces(sizes) + stream)


def ntlm_challenge_seeds():
    ok = b"HTTP/1.1 200 Connection established\r\n\r\n"
    frame = b"\0\0\0\x05hello"

    def challenge(length, extra=b"", status=b"407 Proxy Authentication Required"):
        return (b"HTTP/1.1 " + status + b"\r\nProxy-Authenticate: NTLM $T2$\r\n" + extra +
                b"Content-Length: " + length + b"\r\n\r\n")

    def body(n):
        return (b"<html>" + b"b" * n)[:n]

    plain = type2()
    with_target = type2(target=TARGET)
    seeds = {
        "no_body": (0, [], plain, challenge(b"0") + ok + frame),
        "body_300": (0, [], with_target, challenge(b"300") + body(300) + ok + frame),
        "body_5000_in_pieces": (NON_BLOCKING, split_bytes(100, 2100, 1, 3000), with_target,
                                challenge(b"5000") + body(5000) + ok + frame),
        "body_shorter_than_announced": (0, [], plain, challenge(b"300") + body(100)),
        "body_shorter_than_announced_silent": (SILENT, [], plain, challenge(b"300") + body(100)),
        "huge_content_length": (SILENT, [], plain, challenge(b"2147483647") + body(100)),
        "content_length_past_int": (0, [], plain, challenge(b"99999999999") + ok + frame),
        "chunked_body": (0, [], plain, b"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM $T2$\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + ok),
        "oem_only": (0, [], type2(flags=0x00000202), challenge(b"0") + ok),
        "short_message": (0, [], plain[:31], challenge(b"0") + ok),
        "target_outside": (0, [], type2(target=TARGET, length=len(TARGET) + 8), challenge(b"0") + ok),
        "target_not_closed": (0, [], type2(target=av([(1, b"ab")], closed=False)), challenge(b"0") + ok),
        "large_target": (0, [], type2(target=av([(1, b"x" * 1300)])), challenge(b"0") + ok + frame),
        "basic_only": (0, [], plain,
                       b"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\nContent-Length: 3\r\n\r\nabc" + ok),
        "final_407": (0, [], plain, challenge(b"4") + b"abcd" + b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
        "www_authenticate_401": (0, [], plain, b"HTTP/1.1 401 x\r\nWWW-Authenticate: NTLM $T2$\r\n\r\n" + ok),
        "one_byte_pieces": (NON_BLOCKING, [0], with_target, challenge(b"10") + body(10) + ok + frame),
    }
    # Long challenge replies: the challenge and its length past the first
    # 2047 bytes, and a header near the cap.
    padding = b"X-Padding: " + b"p" * 2100 + b"\r\n"
    seeds["content_length_past_2047"] = (0, [], plain, challenge(b"300", padding) + body(300) + ok + frame)
    seeds["header_near_the_cap"] = (0, [], plain, challenge(b"10", b"X-Padding: " + b"p" * (CAP - 200) + b"\r\n") +
                                    body(10) + ok)
    seeds["challenge_past_2047"] = (0, [], plain, b"HTTP/1.1 407 x\r\n" + padding +
                                    b"Proxy-Authenticate: NTLM $T2$\r\nContent-Length: 0\r\n\r\n" + ok)
    # Both blank lines and the body cut at every place (of the stream as the
    # fuzzer feeds it, with the message in base64).
    stream = challenge(b"2") + b"ab" + ok + frame
    fed = stream.replace(b"$T2$", base64.b64encode(plain))
    first_end = fed.index(b"\r\n\r\n") + 4
    for cut in list(range(first_end - 4, first_end + 3)) + list(range(len(fed) - len(ok + frame) - 1,
                                                                      len(fed) - len(frame) + 1)):
        seeds["challenge_cut_at_%d" % cut] = (0, split_bytes(cut), plain, stream)
    for name, (switches, sizes, message, stream) in list(seeds.items()):
        for reader, suffix in ((0, "_lane"), (TUNNEL, "_tunnel")):
            data = bytes([switches | reader]) + pieces(sizes) + struct.pack("<H", len(message)) + message + stream
            write("ntlm_challenge", name + suffix, data)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        sys.exit("usage: make_proxy_seeds.py")
    proxy_reply_seeds()
    ntlm_challenge_seeds()
