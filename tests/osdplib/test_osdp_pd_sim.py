#!/usr/bin/env python3
"""The PD simulator on its own: transports (pseudo-terminal, TCP, stdio) and device-side rules."""
import os
import select
import socket
import subprocess
import sys
import struct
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

    def test_sequence_numbers_are_checked(self):
        # (sequence numbers sent, reply code expected for the last one)
        cases = [
            ([0, 1, 2, 3, 1], 0x40),
            ([0, 1, 3], 0x41),      # skipped 2
            ([0, 1, 2, 3, 1, 3], 0x41),
            ([0, 1, 0, 1], 0x40),   # 0 starts afresh at any time
            ([0, 2], 0x41),
        ]
        for seqs, code in cases:
            with self.subTest(seqs=seqs):
                sim = osdp_pd_sim.PdSim({})
                for q in seqs:
                    reply = sim.feed(command(q, 0x60))
                self.assertEqual(reply[5], code)
                if code == 0x41:
                    self.assertEqual(reply[6], 0x04)
                    self.assertEqual(reply[4] & 3, seqs[-1] & 3, "the NAK carries the command's number")
                    self.assertEqual(sim.feed(command(0, 0x60))[5], 0x40, "0 recovers")

    def test_malformed_packets_get_nak_and_the_device_lives_on(self):
        def framed(body):
            body = bytearray(body)
            total = len(body) + 2
            body[2], body[3] = total & 0xFF, total >> 8
            c = osdp_pd_sim.crc16(body)
            return bytes(body) + bytes([c & 0xFF, c >> 8])
        cases = {
            "security block runs past the end": [0x53, 1, 0, 0, 0x0C, 0x20, 0x11, 0x76],
            "security block shorter than 2": [0x53, 1, 0, 0, 0x0C, 0x01, 0x60],
            "no command code": [0x53, 1, 0, 0, 0x0C, 0x02, 0x15],
            "MFG without vendor code": [0x53, 1, 0, 0, 0x04, 0x80, 0x01],
            "FILETRANSFER cut short": [0x53, 1, 0, 0, 0x04, 0x7C, 0xFF, 0x01],
        }
        for name, body in cases.items():
            with self.subTest(name):
                sim = osdp_pd_sim.PdSim({})
                reply = sim.feed(framed(body))
                self.assertEqual(reply[5], 0x41)
                self.assertEqual(sim.feed(command(0, 0x60))[5], 0x40)

    def test_challenge_for_a_key_the_device_lacks_gets_nak_5(self):
        def chlng(selector):
            body = bytearray([0x53, 1, 0, 0, 0x0C, 3, 0x11, selector, 0x76]) + bytes(range(8))
            total = len(body) + 2
            body[2], body[3] = total & 0xFF, total >> 8
            c = osdp_pd_sim.crc16(body)
            return bytes(body) + bytes([c & 0xFF, c >> 8])
        cases = [
            ({}, 1, 0x41),                                       # no own key yet
            ({}, 0, 0x76),                                       # default key while not installed
            ({"scbk": "00" * 16}, 0, 0x41),                      # default key outside install mode
            ({"scbk": "00" * 16}, 1, 0x76),
        ]
        for cfg, selector, code in cases:
            with self.subTest(cfg=cfg, selector=selector):
                reply = osdp_pd_sim.PdSim(cfg).feed(chlng(selector))
                self.assertEqual(reply[5] if reply[4] & 8 == 0 else reply[5 + reply[5]], code)
                if code == 0x41:
                    self.assertEqual(reply[6], 0x05)

    def test_transfers_end_with_status_1_unless_told_otherwise(self):
        def fragment(seq, size, offset, data):
            return command(seq, 0x7C, bytes([0xFF]) + struct.pack("<IIH", size, offset, len(data)) + data)
        for cfg, last in [({}, 1), ({"ftstat_final": 0}, 0), ({"ftstat_final": 2}, 2), ({"ftstat_final": 3}, 3)]:
            with self.subTest(cfg=cfg):
                sim = osdp_pd_sim.PdSim(cfg)
                first = sim.feed(fragment(0, 6, 0, b"abc"))
                self.assertEqual(struct.unpack("<h", first[9:11])[0], 0)
                second = sim.feed(fragment(1, 6, 3, b"def"))
                self.assertEqual(struct.unpack("<h", second[9:11])[0], last)
                self.assertEqual(bytes(sim.file), b"abcdef")
        sim = osdp_pd_sim.PdSim({})
        sim.feed(fragment(0, 6, 0, b"abc"))
        sim.feed(fragment(1, 6, 3, b"def"))
        stray = sim.feed(fragment(2, 6, 3, b"def"))
        self.assertEqual(struct.unpack("<h", stray[9:11])[0], -1, "a fragment after the end is no new transfer")

    def test_secure_only_refuses_plain_commands(self):
        sim = osdp_pd_sim.PdSim({"secure_only": True})
        self.assertEqual(sim.feed(command(0, 0x61, b"\x00"))[5], 0x45)
        reply = sim.feed(command(1, 0x60))
        self.assertEqual((reply[5], reply[6]), (0x41, 0x06))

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
