#!/usr/bin/python3
"""A proxy whose every byte is scripted, for the proxy-connection tests.

Usage: scripted_proxy.py SCENARIO RESULT PORTFILE

SCENARIO is JSON: {"connections": [[step, ...], ...]}; the connections are
accepted in order on 127.0.0.1 at a port chosen by the system, written to
PORTFILE once listening. Steps:
  ["recv", n]        read exactly n bytes
  ["until", hex]     read until the bytes received so far end with these
  ["send", hex]      send bytes
  ["close"]          close the connection (later steps are skipped)
RESULT receives, after each connection, JSON: a list with the hex of what
each connection received. The whole run is bounded to 20 seconds.
"""
import json
import os
import socket
import sys
import time

DEADLINE = time.monotonic() + 20


def recv_some(conn, n):
    conn.settimeout(max(0.1, DEADLINE - time.monotonic()))
    data = conn.recv(n)
    if not data:
        raise EOFError
    return data


def run(conn, steps, got):
    for step in steps:
        op = step[0]
        if op == "recv":
            want = len(got) + step[1]
            while len(got) < want:
                got += recv_some(conn, want - len(got))
        elif op == "until":
            marker = bytes.fromhex(step[1])
            start = len(got)
            while not got[start:].endswith(marker):
                got += recv_some(conn, 1)
        elif op == "send":
            conn.sendall(bytes.fromhex(step[1]))
        elif op == "close":
            return


def main():
    scenario = json.load(open(sys.argv[1]))
    result_path = sys.argv[2]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    with open(sys.argv[3] + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(sys.argv[3] + ".tmp", sys.argv[3])
    results = []
    for steps in scenario["connections"]:
        srv.settimeout(max(0.1, DEADLINE - time.monotonic()))
        try:
            conn, _ = srv.accept()
        except OSError:
            break
        got = bytearray()
        try:
            run(conn, steps, got)
        except (OSError, EOFError):
            pass
        conn.close()
        results.append(got.hex())
        with open(result_path + ".tmp", "w") as f:
            json.dump(results, f)
        os.rename(result_path + ".tmp", result_path)
    with open(result_path + ".tmp", "w") as f:
        json.dump(results, f)
    os.rename(result_path + ".tmp", result_path)


if __name__ == "__main__":
    main()
