#!/usr/bin/env python3
"""The PD simulator on its own: transports (pseudo-terminal, TCP, stdio) and device-side rules."""
import os
import select
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_DIR = os.path.join(os.environ.get("ZELK_SOURCE_DIR", os.path.join(HERE, "..", "..")), "tools", "osdp_pd_sim")
SIM = os.path.join(SIM_DIR, "osdp_pd_sim.py")
sys.path.insert(0, SIM_DIR)
import osdp_pd_sim  # noqa: E402

POLL_SEQ0 = bytes.fromhex("FF530108000460BA00")


def read_packet(read, deadline_s=5.0):
    buf = b""
    while True:
        chunk = read(deadline_s)
        if not chunk:
            return buf
        buf += chunk
        if len(buf) >= 4 and len(buf) >= (buf[2] | buf[3] << 8):
            return buf


class Transports(unittest.TestCase):
    def exchange_on_fd(self, fd):
        os.write(fd, POLL_SEQ0)

        def read(timeout):
            r, _, _ = select.select([fd], [], [], timeout)
            return os.read(fd, 256) if r else b""
        return read_packet(read)

    def check_ack(self, pkt):
        self.assertEqual(pkt[0], 0x53)
        self.assertEqual(pkt[1], 0x81)
        self.assertEqual(pkt[4] & 3, 0)
        self.assertEqual(pkt[5], 0x40)
        self.assertEqual(osdp_pd_sim.crc16(pkt[:-2]), pkt[-2] | pkt[-1] << 8)

    def test_pseudo_terminal(self):
        p = subprocess.Popen([sys.executable, SIM, "--pty"], stdout=subprocess.PIPE, text=True)
        try:
            path = p.stdout.readline().strip()
            self.assertTrue(path.startswith("/dev/"))
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
            import tty
            tty.setraw(fd)
            try:
                self.check_ack(self.exchange_on_fd(fd))
            finally:
                os.close(fd)
        finally:
            p.kill()
            p.wait()

    def test_tcp(self):
        p = subprocess.Popen([sys.executable, SIM, "--tcp", "0", "--config", '{"address": 1}'],
                             stdout=subprocess.PIPE, text=True)
        try:
            port = int(p.stdout.readline())
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                self.check_ack(self.exchange_on_fd(s.fileno()))
        finally:
            p.kill()
            p.wait()

    def test_stdio(self):
        p = subprocess.Popen([sys.executable, SIM, "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            out, _ = p.communicate(POLL_SEQ0, timeout=10)
            self.check_ack(out)
        finally:
            if p.poll() is None:
                p.kill()


def command(seq, code, data=b"", addr=1):
    body = bytearray([0x53, addr, 0, 0, (seq & 3) | 4, code]) + data
    total = len(body) + 2
    body[2], body[3] = total & 0xFF, total >> 8
    c = osdp_pd_sim.crc16(body)
    return b"\xff" + bytes(body) + bytes([c & 0xFF, c >> 8])


class DeviceRules(unittest.TestCase):
    def test_crc_check_value(self):
        self.assertEqual(osdp_pd_sim.crc16(b"123456789"), 0xE5CC)

    def test_same_sequence_repeats_the_last_reply(self):
        sim = osdp_pd_sim.PdSim({"events": [{"kind": "keypad", "keys": "1"}]})
        first = sim.feed(command(1, 0x60))
        again = sim.feed(command(1, 0x60))
        self.assertEqual(first, again)
        self.assertTrue(sim.trace[1].get("repeat"))
        self.assertEqual(sim.feed(command(2, 0x60))[5], 0x40, "the event was delivered once")

    def test_busy_then_the_retry_is_processed(self):
        sim = osdp_pd_sim.PdSim({"busy": {"0x61": 1}})
        busy = sim.feed(command(1, 0x61, b"\x00"))
        self.assertEqual(busy[4] & 3, 0, "BUSY carries sequence 0")
        self.assertEqual(busy[5], 0x79)
        self.assertEqual(sim.feed(command(1, 0x61, b"\x00"))[5], 0x45)

    def test_other_address_and_bad_crc_are_ignored(self):
        sim = osdp_pd_sim.PdSim({})
        self.assertEqual(sim.feed(command(0, 0x60, addr=2)), b"")
        bad = bytearray(command(0, 0x60))
        bad[-1] ^= 0xFF
        self.assertEqual(sim.feed(bytes(bad)), b"")
        self.assertEqual(sim.feed(b"\x00\x01" + command(0, 0x60))[5], 0x40)

    def test_key_derivation_known_answer(self):
        # default key, rnd_a 00..07: S-ENC is AES(SCBK-D, 01 82 00 01 02 03 04 05 00*8)
        s = osdp_pd_sim.SecureSession(osdp_pd_sim.SCBK_D, bytes(range(8)))
        self.assertEqual(s.s_enc, osdp_pd_sim.aes_ecb(osdp_pd_sim.SCBK_D, bytes.fromhex("0182000102030405") + bytes(8)))
        # a 16-byte MAC uses only S-MAC2
        iv = bytes(16)
        msg = bytes(range(16))
        self.assertEqual(s.mac(msg, iv), osdp_pd_sim.aes_cbc(s.s_mac2, iv, msg))


if __name__ == "__main__":
    unittest.main()
