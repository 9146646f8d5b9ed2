#!/usr/bin/python3
"""Runs squid's ntlm_fake_auth helper and rewrites the challenges it sends.

The helper of squid 5.7 writes a Type 2 message whose target-name offset is
garbage (0xaaaaaaae) and whose header stops at 40 bytes, so a client that
checks that every field lies inside the message refuses it. This relay keeps
the helper's flags, challenge and target name and lays them out as a 48-byte
header with an empty target information field; every other line passes
unchanged. Arguments are passed to the helper.
"""
import base64
import struct
import subprocess
import sys

HELPER = "/usr/lib/squid/ntlm_fake_auth"


def fix_challenge(b64):
    msg = base64.b64decode(b64)
    name_len = struct.unpack_from("<H", msg, 12)[0]
    flags = struct.unpack_from("<I", msg, 20)[0]
    challenge = msg[24:32]
    name = msg[40:40 + name_len]
    out = b"NTLMSSP\0" + struct.pack("<I", 2)
    out += struct.pack("<HHI", len(name), len(name), 48)
    out += struct.pack("<I", flags) + challenge + b"\0" * 8
    out += struct.pack("<HHI", 0, 0, 48 + len(name)) + name
    return base64.b64encode(out).decode()


def main():
    child = subprocess.Popen([HELPER] + sys.argv[1:], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, bufsize=1)
    for line in sys.stdin:
        child.stdin.write(line)
        child.stdin.flush()
        reply = child.stdout.readline()
        if not reply:
            break
        if reply.startswith("TT "):
            reply = "TT " + fix_challenge(reply[3:].strip()) + "\n"
        sys.stdout.write(reply)
        sys.stdout.flush()
    child.stdin.close()
    child.wait(timeout=5)


if __name__ == "__main__":
    main()
