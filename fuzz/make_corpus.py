#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/.

Each seed is a small valid input (plus a few near-misses) that shows the
fuzzer the shape of what the parser reads. The signature seed is signed with
the development key through the openssl command, so that the fuzzer starts
from a signature that really opens. Run it again after changing a seed here;
the files it writes are committed.
"""
import bz2
import hashlib
import pathlib
import re
import struct
import subprocess

TOP = pathlib.Path(__file__).resolve().parent.parent
CORPUS = TOP / "fuzz" / "corpus"


def write(target, name, data):
    path = CORPUS / target / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())


def config():
    write("config_fuzz", "settings", b"\x03[settings]\nusername=volunteer\nteam=0\nasknet=no\n"
          b"machineid=1\n\n[http]\nactive=no\nhost=localhost\nport=8080\n")
    write("config_fuzz", "repeated", b"\x10[a]\nk=1\n[b]\nk=2\n[a]\nj=3\nk=4\n")
    write("config_fuzz", "stops", b"\x01[s]\nkey=value\ncomment line\nlost=1\n[t]\nx=y")
    write("config_fuzz", "crlf", b"\x02[s]\r\nkey=value\r\n")


def config_roundtrip():
    # A selector byte (key to set: 3*i for the i-th entry of the file, 3*i+1
    # for a new key in the i-th section, 2 for a new section), the value's
    # length and bytes, then the file.
    def seed(name, selector, value, text):
        write("config_roundtrip_fuzz", name, bytes([selector, len(value)]) + value + text)

    settings = (b"[settings]\nusername=Anonymous\nteam=0\nasknet=no\nmachineid=1\n\n"
                b"[http]\nactive=no\nhost=localhost\nport=8080\n\n")
    seed("longer_value", 0, b"a volunteer with a long name", settings)
    seed("shorter_value", 3 * 5, b"no", settings)
    seed("new_key", 3 * 1 + 1, b"proxy.example:3128", settings)
    seed("new_section", 2, b"localhost:8080", settings)
    seed("stops", 0, b"changed", b"[s]\nkey=value\n# a comment\nlost=1\n[t]\nx=y\n")
    seed("repeated", 3 * 2, b"5", b"[a]\nk=1\n[b]\nk=2\n[a]\nj=3\nk=4\n")
    seed("blanks", 0, b" = x ", b"before\n[s p]\n k = v \n=empty key\nv==\n")


def queue():
    # Slot: status, reserved, three times, flags, core_url, flags, assignment,
    # deadline, packet_limit, failed_uploads (712 bytes).
    def slot(status, core_number=0x65, name=b"TvxCore", seconds=850000000):
        assignment = bytearray(512)
        struct.pack_into("<I", assignment, 4, core_number)
        struct.pack_into("<I", assignment, 12, 4096)
        struct.pack_into("<I", assignment, 88, 0x7F000001)
        struct.pack_into("<I", assignment, 92, 8080)
        assignment[96:96 + len(name)] = name
        struct.pack_into("<i", assignment, 320, 86400)
        head = struct.pack("<IIqQqQII", status, 0, seconds, 0, seconds + 3600, 0, 1, 1)
        url = b"localhost:8080/cores".ljust(127, b"\0") + b"\0"
        tail = struct.pack("<qQII", seconds + 86400, 0, 1 << 20, 0)
        data = head + url + bytes(assignment) + tail
        assert len(data) == 712
        return data

    empty = bytes(712)
    slots = slot(1) + slot(2) + slot(3, name=b"X" * 224) + empty * 7
    trailer = struct.pack("<fIIIIIqQ", 0.75, 3, 51200, 2, 10240, 1, 850000000, 0)
    current = struct.pack("<II", 501, 2) + slots + trailer
    assert len(current) == 7168
    write("queue_fuzz", "current", current)
    write("queue_fuzz", "version500", struct.pack("<II", 500, 0) + slots + trailer)
    # Below 500: 704-byte slots, then the perf pair (and speeds for 400..499).
    old704 = b"".join(s[:704] for s in [slot(1), slot(2)] + [empty] * 8)
    write("queue_fuzz", "version400", struct.pack("<II", 400, 1) + old704 +
          struct.pack("<fIIIII", 0.5, 2, 1000, 1, 500, 1))
    old700 = b"".join(s[:4] + s[8:704] for s in [slot(1)] + [empty] * 9)
    write("queue_fuzz", "version350", struct.pack("<II", 350, 0) + old700 + struct.pack("<fI", 0.5, 1))
    write("queue_fuzz", "short", struct.pack("<I", 501) + b"\x01\x00")


DEV_KEY = (TOP / "deploy" / "dev-core-key.pub").read_bytes()


def sign(digest):
    """A signature record over the 32-byte digest, made with the development key."""
    text = subprocess.run(["openssl", "rsa", "-in", str(TOP / "deploy" / "dev-core-key.pem"),
                           "-noout", "-text"], check=True, capture_output=True, text=True).stdout

    def number(label):
        block = re.search(label + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text).group(1)
        return int(re.sub(r"[\s:]", "", block), 16)

    n, d = number("modulus"), number("privateExponent")
    bits = struct.unpack(">I", DEV_KEY[4:8])[0]
    valid_from, key_id = struct.unpack(">qQ", DEV_KEY[8:24])
    signing_time = valid_from + 86400 * 365 * 7
    tail = struct.pack(">qBB", signing_time, 5, 0xCC) + digest
    block = b"\x00" + b"\x5a" * (bits // 8 - 1 - len(tail)) + tail
    value = pow(int.from_bytes(block, "big"), d, n).to_bytes(bits // 8, "big")
    return struct.pack(">HHIqQqBB", 80, 0, bits, valid_from, key_id, signing_time, 5, 0xCC) + value


def signature():
    record = sign(bytes(range(32)))
    write("signature_fuzz", "valid", DEV_KEY + record)
    write("signature_fuzz", "key_only", DEV_KEY)
    write("signature_fuzz", "signature_only", record)


def core_bundle():
    # Header (magic, lengths), the bzip2 payload, then the signature record
    # over the dual digest of the payload: MD5, then the first half of SHA-1.
    payload = bz2.compress(b"#!/bin/sh\necho core\n" * 4, 9)
    digest = hashlib.md5(payload).digest() + hashlib.sha1(payload).digest()[:16]
    record = sign(digest)
    header = bytearray(512)
    struct.pack_into(">I", header, 0, 0xDEAF0FAD)
    struct.pack_into(">QQ", header, 16, len(payload), len(record))
    write("core_bundle_fuzz", "valid", bytes(header) + payload + record)
    write("core_bundle_fuzz", "unsigned", bytes(header) + payload + bytes(len(record)))
    write("core_bundle_fuzz", "header_only", bytes(header))


def bzip2():
    text = b"The quick brown fox jumps over the lazy dog.\n" * 20
    write("bzip2_fuzz", "decode_whole", b"\x00" + bz2.compress(text, 1))
    write("bzip2_fuzz", "decode_pieces", b"\x07" + bz2.compress(b"core bytes \x00\x01\x02" * 9, 9))
    write("bzip2_fuzz", "decode_trailing", b"\x03" + bz2.compress(b"a") + b"trailing")
    write("bzip2_fuzz", "decode_empty", b"\x00" + bz2.compress(b""))
    write("bzip2_fuzz", "round_trip", b"\x85\x00" + text[:200])


def base64():
    write("base64_fuzz", "padded", b"\x00SGVsbG8sIHdvcmxkIQ==")
    write("base64_fuzz", "pieces", b"\x03dXNlcjpwYXNzd29yZA==")
    write("base64_fuzz", "noise", b"\x05QU JD\r\nRE*VG")
    write("base64_fuzz", "cut", b"\x01QUJD R")


def text_to_int():
    for name, control, text in [("decimal4", 20, b"  +4294967289"), ("decimal8", 21, b"18446744073709551615"),
                                ("hex4", 32, b"FFFFFFF"), ("hex8", 33, b"\tdeadBEEF cafe"),
                                ("base36", 73, b"zz"), ("minus", 20, b"-1")]:
        write("text_to_int_fuzz", name, bytes([control]) + text)


def format_text():
    write("format_fuzz", "integers", b"\x20%u %i %08X %-6v|%j %Y %p %%")
    write("format_fuzz", "wide", b"\x08%w %k %Z %40Z")
    write("format_fuzz", "texts", b"\x10%.5s %.*s %.3b %c %s")
    write("format_fuzz", "floats", b"\x3f%f %.2f %12.3F %-*.*f %.0f %F")


def packets():
    header = bytearray(512)
    struct.pack_into(">IIII", header, 0, 100, 101, 504, 0)
    struct.pack_into(">II", header, 84, 1, 0x7F000001)
    header[160:169] = b"volunteer"
    header[224:225] = b"0"
    write("packets_fuzz", "work_request", bytes(header))
    work = bytearray(512)
    struct.pack_into(">IIII", work, 0, 200, 0x65, 0, 4096)
    struct.pack_into("<II", work, 88, 0x0100007F, 8080)
    work[96:103] = b"TvxCore"
    struct.pack_into(">i", work, 320, 86400)
    struct.pack_into("<I", work, 344, 0x0100007F)
    write("packets_fuzz", "work_assignment", bytes(work))
    reply = bytearray(272)
    struct.pack_into(">I", reply, 0, 0x7F000001)
    reply[4:24] = b"localhost:8080/cores"
    reply[131] = 0x10
    reply[132:136] = b"news"
    struct.pack_into(">III", reply, 260, 0x54565835, 1, 2)
    write("packets_fuzz", "assignment_reply", bytes(reply))
    write("packets_fuzz", "user_id", struct.pack(">Q", 0x0123456789ABCDEF))


def http():
    write("http_fuzz", "length", b"\x10HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
    write("http_fuzz", "chunked", b"\x04HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
    write("http_fuzz", "until_close", b"\x40HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nall of it")
    write("http_fuzz", "raw", b"\x02\x00\x00\x01\x90raw packet bytes")
    write("http_fuzz", "stray_crlf", b"\x08HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          b"\r\n3\r\nabc\r\n0\r\n\r\n")
    write("http_fuzz", "refused", b"\x08HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


if __name__ == "__main__":
    for make in (config, config_roundtrip, queue, signature, core_bundle, bzip2, base64, text_to_int, format_text, packets, http):
        make()
