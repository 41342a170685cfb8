#!/usr/bin/python3
"""Sends control requests to a running reader simulator.

Usage: reader_sim_ctl.py SOCKET REQUEST...   e.g.  reader_sim_ctl.py /tmp/x/ctl tap 04A1B2C3 MIFARE 04A1B2C3
Without REQUEST words, reads requests from standard input, one per line, and prints each answer.
"""
import socket
import sys


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) >= 2 else 2
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(sys.argv[1])
    f = s.makefile("rwb")
    requests = [" ".join(sys.argv[2:])] if len(sys.argv) > 2 else (l.rstrip("\n") for l in sys.stdin)
    status = 0
    for request in requests:
        if not request:
            continue
        f.write(request.encode() + b"\n")
        f.flush()
        answer = f.readline().decode().rstrip("\n")
        print(answer)
        if not answer.startswith("OK"):
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
