#!/usr/bin/env python3
"""The reader simulator in OSDP peripheral mode, taking the MARK byte (0xFF) that a control panel sends
before every command packet. Arguments are those of tools/reader_sim/reader_sim.py."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "reader_sim"))
import reader_sim  # noqa: E402

_route_packets = reader_sim.Reader.route_osdp


def route_osdp(self):
    # A MARK in front of a packet start is dropped before the packet is routed to the peripheral.
    while True:
        while self.inbuf[:2] == b"\xff\x53":
            self.inbuf = self.inbuf[1:]
        before = len(self.inbuf)
        _route_packets(self)
        if len(self.inbuf) == before or self.inbuf[:2] != b"\xff\x53":
            return


reader_sim.Reader.route_osdp = route_osdp

if __name__ == "__main__":
    reader_sim.main()
