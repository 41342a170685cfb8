#!/usr/bin/env python3
"""OSDP peripheral-device (PD) simulator.

A device model written from the protocol description alone: its own framing, CRC-16 and secure-channel
cipher code (AES from python3-cryptography). It answers a control panel's commands and can be scripted to
misbehave: BUSY, silence, NAK, capability variants, card reads, keypad, manufacturer replies, status
reports, secure channel (own key, default-key fall-back, KEYSET), file transfer with failing fragments.

Use it as a library (PdSim(config).feed(bytes) -> bytes; append to sim.events at any time to queue a
card read or other unsolicited reply) or standalone:
  osdp_pd_sim.py --stdio [--config JSON] [--trace FILE]
  osdp_pd_sim.py --pty   (prints the pseudo-terminal path on stdout)
  osdp_pd_sim.py --tcp 0 (listens on 127.0.0.1, prints the port)
The trace file gets one JSON line per command received ({"code", "seq", "scb", "data", "repeat"?}) and a
closing line with the file received by file transfer and the number of ABORTs.

Configuration (JSON object, every key optional):
  address (1), vendor_code (0x5A454C), model, version, serial, firmware [major, minor, build]
  pdcap: a preset name (basic, secure, small_buffer, no_inputs) or a list of [code, level, items]
  scbk: hex of the PD's own key; accept_scbk_d: answer handshakes with the default key (default: no scbk)
  chlng: ok | nak | silent;  scrypt: ok | nak;  keyset: ack | nak | plain_ack
  bad_mac: corrupt the MAC of secure replies;  plain_reply_in_sc: answer without MAC inside the channel
  busy: {"0x61": n} BUSY n times to that command;  silent: ["0x62", ...];  silent_all;  nak: {"0x61": reason}
  events: replies delivered instead of ACK to the next POLLs, each {"kind": raw|fmt|keypad|mfgrep|reply, ...}:
    raw {reader, format, bits, data(hex)}, fmt {reader, direction, text | data(hex)}, keypad {reader, keys},
    mfgrep {command, data(hex), vendor_code}, reply {code, data(hex)};  events_after_polls: delay them
  mfg: {"0x19": {"reply": cmd, "data": hex, "vendor_code": n} | "silent"}; unlisted commands get status 00
  local_status [tamper, power], inputs [..], outputs [..]
  ftstat_fail: the next n fragments get status -1;  ftstat_fail_always;  filetransfer_reply: ftstat | ack | short
  ftstat_final: status for the fragment that completes the file: 1 (default, processed), 0, 2 (restarting)
    or 3 (finishing: idle FILETRANSFERs get 3 for ftstat_finishing_rounds (1), then ftstat_done (1))
  ftstat_delay, ftstat_action: FtDelay (ms) and FtAction bits of every FTSTAT
  ftstat_error: {"fragment": n, "status": s} answers the n-th fragment (0-based) with that status
  drop_once: ["0x76", ...] the first reply to that command is worked out but lost on the way
  secure_only: plain commands other than ID, CAP, CHLNG and SCRYPT get NAK 6
  keyset_restart_ms: after acknowledging KEYSET the PD restarts and answers nothing for that long
Device rules: a command whose sequence number is neither 0 (a fresh start), the last one (its reply is
sent again) nor the next one gets NAK 4; a packet with a good CRC that does not parse gets NAK 2; a CHLNG
for a key the PD does not hold (its own key when it has none, the default key outside install mode) gets
NAK 5; a fragment at an offset beyond what the PD holds gets FTSTAT -1.
  cuid: hex of the 8-byte client id sent in CCRYPT
"""

import argparse
import json
import os
import select
import signal
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SOM = 0x53
SCBK_D = bytes(range(0x30, 0x40))

# command codes
POLL, ID, CAP, LSTAT, ISTAT, OSTAT, RSTAT = 0x60, 0x61, 0x62, 0x64, 0x65, 0x66, 0x67
OUT, LED, BUZ, TEXT, COMSET = 0x68, 0x69, 0x6A, 0x6B, 0x6E
KEYSET, CHLNG, SCRYPT, FILETRANSFER, MFG, ABORT = 0x75, 0x76, 0x77, 0x7C, 0x80, 0xA2
# reply codes
ACK, NAK, PDID, PDCAP, LSTATR, ISTATR, OSTATR, RSTATR = 0x40, 0x41, 0x45, 0x46, 0x48, 0x49, 0x4A, 0x4B
RAW, FMT, KEYPAD, COM, CCRYPT, RMAC_I, BUSY, FTSTAT, MFGREP = 0x50, 0x51, 0x53, 0x54, 0x76, 0x78, 0x79, 0x7A, 0x90

PDCAP_PRESETS = {
    # function code, compliance, items
    "basic": [(1, 1, 4), (2, 1, 2), (3, 1, 0), (4, 1, 1), (5, 1, 1), (8, 1, 0), (10, 0, 2), (11, 0, 4)],
    "secure": [(1, 1, 4), (2, 1, 2), (3, 1, 0), (4, 1, 1), (5, 1, 1), (8, 1, 0), (9, 1, 1), (10, 0, 2),
               (11, 0, 4)],
    "small_buffer": [(1, 1, 4), (2, 1, 2), (10, 128, 0)],
    "no_inputs": [(3, 1, 0), (10, 0, 2)],
}


def crc16(data):
    """CRC-16 with polynomial 0x1021, start 0x1D0F, MSB first, no reflection."""
    crc = 0x1D0F
    for byte in data:
        for bit in range(7, -1, -1):
            top = (crc >> 15) & 1
            crc = (crc << 1) & 0xFFFF
            if top ^ ((byte >> bit) & 1):
                crc ^= 0x1021
    return crc


def aes_ecb(key, block):
    enc = Cipher(algorithms.AES(bytes(key)), modes.ECB()).encryptor()
    return enc.update(bytes(block)) + enc.finalize()


def aes_cbc(key, iv, data, decrypt=False):
    c = Cipher(algorithms.AES(bytes(key)), modes.CBC(bytes(iv)))
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(bytes(data)) + op.finalize()


def pad16(data):
    data = bytes(data) + b"\x80"
    return data + b"\x00" * (-len(data) % 16)


def invert(b):
    return bytes(x ^ 0xFF for x in b)


class SecureSession:
    def __init__(self, base_key, rnd_a):
        blk = lambda t: bytes([0x01, t]) + bytes(rnd_a[:6]) + bytes(8)
        self.s_enc = aes_ecb(base_key, blk(0x82))
        self.s_mac1 = aes_ecb(base_key, blk(0x01))
        self.s_mac2 = aes_ecb(base_key, blk(0x02))
        self.rnd_a = bytes(rnd_a)
        self.rnd_b = os.urandom(8)
        self.r_mac = bytes(16)
        self.c_mac = bytes(16)
        self.active = False

    def mac(self, data, iv):
        data = bytes(data)
        if len(data) % 16:
            data = pad16(data)
        out = iv
        if len(data) > 16:
            out = aes_cbc(self.s_mac1, iv, data[:-16])[-16:]
        return aes_cbc(self.s_mac2, out, data[-16:])


class PdSim:
    """One simulated PD. feed() takes bytes from the control panel and returns the bytes to send back."""

    def __init__(self, config=None):
        cfg = dict(config or {})
        self.address = int(cfg.get("address", 1))
        self.vendor = int(cfg.get("vendor_code", 0x5A454C))
        self.model = int(cfg.get("model", 7))
        self.version = int(cfg.get("version", 2))
        self.serial = int(cfg.get("serial", 0x12345678))
        self.firmware = tuple(cfg.get("firmware", (1, 2, 3)))
        caps = cfg.get("pdcap", "basic")
        self.pdcap = PDCAP_PRESETS[caps] if isinstance(caps, str) else [tuple(c) for c in caps]
        self.scbk = bytes.fromhex(cfg["scbk"]) if cfg.get("scbk") else None
        self.accept_scbk_d = bool(cfg.get("accept_scbk_d", self.scbk is None))
        self.chlng = cfg.get("chlng", "ok")             # ok | nak | silent
        self.scrypt = cfg.get("scrypt", "ok")           # ok | nak
        self.keyset = cfg.get("keyset", "ack")          # ack | nak | plain_ack
        self.busy = {int(k, 0): int(v) for k, v in cfg.get("busy", {}).items()}
        self.silent = {int(k, 0) for k in cfg.get("silent", [])}
        self.silent_all = bool(cfg.get("silent_all", False))
        self.nak = {int(k, 0): int(v) for k, v in cfg.get("nak", {}).items()}
        self.events = list(cfg.get("events", []))     # replies queued for the next POLLs
        self.events_after_polls = int(cfg.get("events_after_polls", 0))
        self.mfg = {int(k, 0): v for k, v in cfg.get("mfg", {}).items()}  # cmd -> {"reply": cmd, "data": hex} | "silent"
        self.local_status = tuple(cfg.get("local_status", (0, 1)))
        self.inputs = list(cfg.get("inputs", [0, 1, 0, 0]))
        self.outputs = list(cfg.get("outputs", [1, 0]))
        self.ft_fail = int(cfg.get("ftstat_fail", 0))        # next N fragments get status -1
        self.ft_fail_always = bool(cfg.get("ftstat_fail_always", False))
        self.ft_reply = cfg.get("filetransfer_reply", "ftstat")  # ftstat | ack | short
        self.plain_reply_in_sc = bool(cfg.get("plain_reply_in_sc", False))
        self.bad_mac = bool(cfg.get("bad_mac", False))
        self.ft_final = int(cfg.get("ftstat_final", 1))
        self.ft_finishing_rounds = int(cfg.get("ftstat_finishing_rounds", 1))
        self.ft_done = int(cfg.get("ftstat_done", 1))
        self.ft_delay = int(cfg.get("ftstat_delay", 0))
        self.ft_action = int(cfg.get("ftstat_action", 0))
        self.ft_error = cfg.get("ftstat_error")
        self.ft_fragments = 0
        self.ft_finishing = 0
        self.ft_active = False
        self.drop_once = {int(k, 0) for k in cfg.get("drop_once", [])}
        self.secure_only = bool(cfg.get("secure_only", False))
        self.keyset_restart_s = int(cfg.get("keyset_restart_ms", 0)) / 1000.0
        self.restarting_until = None
        self.files = []
        self.seq_naks = 0
        self.file = bytearray()
        self.file_complete = False
        self.aborts = 0
        self.trace = []
        self.rx = bytearray()
        self.last_seq = None
        self.last_reply = None
        self.sc = None
        self.polls = 0
        self.cuid = bytes.fromhex(cfg.get("cuid", "a1a2a3a4a5a6a7a8"))

    # ---- framing ----

    def feed(self, data):
        self.rx.extend(data)
        out = bytearray()
        while True:
            while self.rx and self.rx[0] != SOM:
                del self.rx[0]
            if len(self.rx) < 5:
                break
            length = self.rx[2] | (self.rx[3] << 8)
            if length < 7 or length > 1024:
                del self.rx[0]
                continue
            if len(self.rx) < length:
                break
            pkt = bytes(self.rx[:length])
            if not (pkt[4] & 4) or crc16(pkt[:-2]) != (pkt[-2] | pkt[-1] << 8):
                del self.rx[0]
                continue
            del self.rx[:length]
            try:
                reply = self.handle(pkt)
            except (IndexError, ValueError, struct.error):
                reply = self.malformed(pkt)
            if reply:
                out += reply
        return bytes(out)

    def malformed(self, pkt):
        if (pkt[1] & 0x7F) not in (self.address, 0x7F):
            return None
        self.trace.append({"code": -1, "seq": pkt[4] & 3, "scb": 0, "data": pkt.hex(), "rejected": "malformed"})
        return self.frame(pkt[4] & 3, NAK, b"\x02")

    def frame(self, seq, code, data=b"", scb=b"", use_mac=False):
        ctrl = (seq & 3) | 4 | (8 if scb else 0)
        body = bytearray([SOM, self.address | 0x80, 0, 0, ctrl]) + scb + bytes([code]) + bytes(data)
        total = len(body) + 2 + (4 if use_mac else 0)
        body[2], body[3] = total & 0xFF, total >> 8
        if use_mac:
            mac = self.sc.mac(body, self.sc.c_mac)
            self.sc.r_mac = mac
            body += mac[:4]
        c = crc16(body)
        body += bytes([c & 0xFF, c >> 8])
        return bytes(body)

    def handle(self, pkt):
        addr = pkt[1] & 0x7F
        if addr != self.address and addr != 0x7F:
            return None
        if self.restarting_until is not None:
            if time.monotonic() < self.restarting_until:
                return None
            self.restarting_until = None
        seq = pkt[4] & 3
        has_scb = bool(pkt[4] & 8)
        at = 5
        scb = b""
        if has_scb:
            if pkt[at] < 2 or at + pkt[at] >= len(pkt) - 2:
                raise ValueError("security block runs past the end")
            scb = pkt[at:at + pkt[at]]
            at += pkt[at]
        if at >= len(pkt) - 2:
            raise ValueError("no command code")
        code = pkt[at]
        end = len(pkt) - 2
        sc_type = scb[1] if len(scb) >= 2 else 0
        if sc_type in (0x15, 0x17):
            end -= 4
        data = pkt[at + 1:end]
        entry = {"code": code, "seq": seq, "scb": sc_type, "data": data.hex()}

        if seq != 0 and seq == self.last_seq and self.last_reply is not None and self.last_reply[0] != BUSY:
            entry["repeat"] = True
            self.trace.append(entry)
            return self.last_reply[1]
        if seq != 0 and self.last_seq is not None and seq != self.last_seq % 3 + 1:
            # neither a fresh start, a repeat nor the next number
            entry["rejected"] = "sequence"
            self.trace.append(entry)
            self.seq_naks += 1
            return self.frame(seq, NAK, b"\x04")
        prev_seq, self.last_seq = self.last_seq, seq
        if seq == 0 and self.sc is not None and code not in (CHLNG, SCRYPT):
            self.sc = None

        # secure-channel checks of the command
        if sc_type in (0x15, 0x17):
            if self.sc is None or not self.sc.active:
                entry["rejected"] = "no session"
                self.trace.append(entry)
                return self.reply(seq, NAK, b"\x06", plain=True)
            mac = self.sc.mac(pkt[:end], self.sc.r_mac)
            if mac[:4] != pkt[end:end + 4]:
                entry["rejected"] = "mac"
                self.trace.append(entry)
                self.sc = None
                return self.reply(seq, NAK, b"\x06", plain=True)
            iv_enc = invert(self.sc.r_mac)
            self.sc.c_mac = mac
            if sc_type == 0x17:
                plain = aes_cbc(self.sc.s_enc, iv_enc, data, decrypt=True)
                i = len(plain) - 1
                while i > 0 and plain[i] == 0:
                    i -= 1
                data = plain[:i]
                entry["data"] = data.hex()
        elif self.sc is not None and self.sc.active and code == FILETRANSFER and self.ft_action & 2:
            self.sc = None  # it asked for the file in clear
        elif self.sc is not None and self.sc.active and code not in (CHLNG, SCRYPT):
            entry["rejected"] = "plain in session"
            self.trace.append(entry)
            self.sc = None
            return self.reply(seq, NAK, b"\x06", plain=True)
        elif self.secure_only and code not in (ID, CAP, CHLNG, SCRYPT):
            entry["rejected"] = "secure only"
            self.trace.append(entry)
            return self.reply(seq, NAK, b"\x06", plain=True)
        self.trace.append(entry)

        if self.silent_all or code in self.silent:
            return None
        if code in self.drop_once:
            self.drop_once.discard(code)
            self.dispatch(seq, code, data, scb)
            return None
        if self.busy.get(code, 0) > 0:
            self.busy[code] -= 1
            self.last_seq = prev_seq  # the command was not taken: its retry carries the same number
            return self.frame(0, BUSY)
        if code in self.nak:
            return self.reply(seq, NAK, bytes([self.nak[code]]))
        return self.dispatch(seq, code, data, scb)

    def store(self, seq, code, raw):
        self.last_reply = (code, raw)
        return raw

    def reply(self, seq, code, data=b"", plain=False):
        if self.sc is not None and self.sc.active and not plain and not self.plain_reply_in_sc:
            if data:
                enc = aes_cbc(self.sc.s_enc, invert(self.sc.c_mac), pad16(data))
                raw = self.frame(seq, code, enc, scb=bytes([2, 0x18]), use_mac=True)
            else:
                raw = self.frame(seq, code, b"", scb=bytes([2, 0x16]), use_mac=True)
            if self.bad_mac:
                raw = bytearray(raw)
                raw[-3] ^= 1
                c = crc16(raw[:-2])
                raw[-2:] = bytes([c & 0xFF, c >> 8])
                raw = bytes(raw)
        else:
            raw = self.frame(seq, code, data)
        return self.store(seq, code, raw)

    # ---- commands ----

    def dispatch(self, seq, code, data, scb):
        if code == POLL:
            self.polls += 1
            if self.events and self.polls > self.events_after_polls:
                ev = self.events.pop(0)
                return self.reply(seq, *self.event_reply(ev))
            return self.reply(seq, ACK)
        if code == ID:
            fw = self.firmware
            d = struct.pack("<I", self.vendor)[:3] + bytes([self.model, self.version]) + struct.pack("<I", self.serial)
            return self.reply(seq, PDID, d + bytes(fw))
        if code == CAP:
            return self.reply(seq, PDCAP, b"".join(bytes(c) for c in self.pdcap))
        if code == LSTAT:
            return self.reply(seq, LSTATR, bytes(self.local_status))
        if code == ISTAT:
            return self.reply(seq, ISTATR, bytes(self.inputs))
        if code == OSTAT:
            return self.reply(seq, OSTATR, bytes(self.outputs))
        if code == RSTAT:
            return self.reply(seq, RSTATR, b"\x00")
        if code in (OUT, LED, BUZ, TEXT):
            return self.reply(seq, ACK)
        if code == COMSET:
            return self.reply(seq, COM, data[:5])
        if code == MFG:
            return self.handle_mfg(seq, data)
        if code == CHLNG:
            return self.handle_chlng(seq, data, scb)
        if code == SCRYPT:
            return self.handle_scrypt(seq, data, scb)
        if code == KEYSET:
            return self.handle_keyset(seq, data)
        if code == FILETRANSFER:
            return self.handle_filetransfer(seq, data)
        if code == ABORT:
            self.aborts += 1
            return self.reply(seq, ACK)
        return self.reply(seq, NAK, b"\x03")

    def event_reply(self, ev):
        kind = ev["kind"]
        if kind == "raw":
            bits = int(ev["bits"])
            payload = bytes.fromhex(ev["data"])
            return RAW, bytes([ev.get("reader", 0), ev.get("format", 1)]) + struct.pack("<H", bits) + payload
        if kind == "fmt":
            text = ev["text"].encode("latin-1") if "text" in ev else bytes.fromhex(ev["data"])
            return FMT, bytes([ev.get("reader", 0), ev.get("direction", 0), len(text)]) + text
        if kind == "keypad":
            keys = ev["keys"].encode("latin-1")
            return KEYPAD, bytes([ev.get("reader", 0), len(keys)]) + keys
        if kind == "mfgrep":
            return MFGREP, struct.pack("<I", ev.get("vendor_code", self.vendor))[:3] + bytes([ev["command"]]) + \
                bytes.fromhex(ev.get("data", ""))
        if kind == "reply":
            return int(ev["code"]), bytes.fromhex(ev.get("data", ""))
        raise ValueError("unknown event kind %r" % kind)

    def handle_mfg(self, seq, data):
        if len(data) < 4:
            return self.reply(seq, NAK, b"\x02")
        vendor = data[0] | data[1] << 8 | data[2] << 16
        cmd = data[3]
        rule = self.mfg.get(cmd)
        if rule == "silent":
            return None
        if rule is None:
            return self.reply(seq, MFGREP, data[:3] + bytes([cmd, 0]))
        reply_cmd = int(rule.get("reply", cmd))
        return self.reply(seq, MFGREP, struct.pack("<I", rule.get("vendor_code", vendor))[:3] + bytes([reply_cmd]) +
                          bytes.fromhex(rule.get("data", "")))

    def handle_chlng(self, seq, data, scb):
        if self.chlng == "silent":
            return None
        use_own = len(scb) >= 3 and scb[2] == 1
        key = self.scbk if use_own else (SCBK_D if self.accept_scbk_d else None)
        if self.chlng == "nak" or key is None or len(data) != 8:
            # no such key here: security conditions not met
            self.sc = None
            return self.reply(seq, NAK, b"\x05", plain=True)
        self.sc = SecureSession(key, data)
        self.sc.key_selector = 1 if use_own else 0
        crypt = aes_ecb(self.sc.s_enc, self.sc.rnd_a + self.sc.rnd_b)
        raw = self.frame(seq, CCRYPT, self.cuid + self.sc.rnd_b + crypt, scb=bytes([3, 0x12, scb[2] if len(scb) > 2 else 1]))
        return self.store(seq, CCRYPT, raw)

    def handle_scrypt(self, seq, data, scb):
        if self.sc is None or self.scrypt == "nak":
            return self.reply(seq, NAK, b"\x05", plain=True)
        expected = aes_ecb(self.sc.s_enc, self.sc.rnd_b + self.sc.rnd_a)
        if bytes(data) != expected:
            self.sc = None
            return self.reply(seq, NAK, b"\x05", plain=True)
        rmac_i = aes_ecb(self.sc.s_mac2, aes_ecb(self.sc.s_mac1, data))
        raw = self.frame(seq, RMAC_I, rmac_i, scb=bytes([3, 0x14, 1]))
        self.sc.r_mac = rmac_i
        self.sc.active = True
        return self.store(seq, RMAC_I, raw)

    def handle_keyset(self, seq, data):
        if self.keyset == "nak" or len(data) != 18 or data[0] != 1 or data[1] != 16:
            return self.reply(seq, NAK, b"\x02")
        self.scbk = bytes(data[2:18])
        self.accept_scbk_d = False
        if self.keyset == "plain_ack":
            raw = self.reply(seq, ACK, plain=True)
        else:
            raw = self.reply(seq, ACK)
        if self.keyset_restart_s > 0:
            # keeps the new key; the session and the sequence are gone
            self.restarting_until = time.monotonic() + self.keyset_restart_s
            self.sc = None
            self.last_seq = None
            self.last_reply = None
        return raw

    def handle_filetransfer(self, seq, data):
        if self.ft_reply == "ack":
            return self.reply(seq, ACK)
        if len(data) < 11:
            return self.reply(seq, NAK, b"\x02")
        _ftype, size, offset, flen = struct.unpack("<BIIH", data[:11])
        frag = data[11:11 + flen]
        if self.ft_reply == "short":
            return self.reply(seq, FTSTAT, bytes(6))
        if flen == 0 and self.ft_finishing > 0:
            self.ft_finishing -= 1
            if self.ft_finishing > 0:
                return self.ftstat(seq, 3)
            return self.finish(seq, self.ft_done)
        index = self.ft_fragments
        self.ft_fragments += 1
        if self.ft_fail_always or self.ft_fail > 0:
            if self.ft_fail > 0:
                self.ft_fail -= 1
            return self.ftstat(seq, -1)
        if self.ft_error and int(self.ft_error.get("fragment", 0)) == index:
            self.ft_active = False
            return self.ftstat(seq, int(self.ft_error.get("status", -1)))
        if offset == 0 and not self.ft_active:
            self.ft_active = True
            self.file = bytearray()
        if not self.ft_active or offset > len(self.file) or len(frag) != flen:
            # a fragment that does not continue a transfer
            self.ft_active = False
            return self.ftstat(seq, -1)
        if len(self.file) < offset + len(frag):
            self.file.extend(bytes(offset + len(frag) - len(self.file)))
        self.file[offset:offset + len(frag)] = frag
        if offset + len(frag) < size:
            return self.ftstat(seq, 0)
        if self.ft_final == 3:
            self.ft_finishing = self.ft_finishing_rounds + 1
            return self.ftstat(seq, 3)
        return self.finish(seq, self.ft_final)

    def ftstat(self, seq, status):
        return self.reply(seq, FTSTAT, bytes([self.ft_action]) + struct.pack("<HhH", self.ft_delay, status, 0))

    def finish(self, seq, status):
        self.ft_active = False
        self.file_complete = True
        self.files.append(bytes(self.file))
        reply = self.ftstat(seq, status)
        if status == 2:
            # restarting: the session and the sequence are gone
            self.sc = None
            self.last_seq = None
            self.last_reply = None
        return reply


# ---- transports ----

def serve_fds(sim, fd_in, fd_out, trace_path=None):
    trace_file = open(trace_path, "a", buffering=1) if trace_path else None
    written = 0
    while True:
        try:
            r, _, _ = select.select([fd_in], [], [], 0.5)
        except InterruptedError:
            continue
        if not r:
            continue
        try:
            chunk = os.read(fd_in, 4096)
        except OSError:
            break
        if not chunk:
            break
        out = sim.feed(chunk)
        # The reply goes out before its trace line, so a reader of the trace knows that a command without
        # a reply on the line by then was met with silence.
        while out:
            out = out[os.write(fd_out, out):]
        if trace_file:
            for entry in sim.trace[written:]:
                trace_file.write(json.dumps(entry) + "\n")
            written = len(sim.trace)
            if sim.file_complete:
                trace_file.write(json.dumps({"file": sim.file.hex(), "aborts": sim.aborts, "files": len(sim.files)}) + "\n")
                sim.file_complete = False
    if trace_file:
        trace_file.write(json.dumps({"end": True, "file": sim.file.hex(), "aborts": sim.aborts, "files": len(sim.files),
                                     "seq_naks": sim.seq_naks}) + "\n")
        trace_file.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description="OSDP PD simulator")
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--stdio", action="store_true", help="talk on stdin/stdout")
    mode.add_argument("--pty", action="store_true", help="open a pseudo-terminal and print its path")
    mode.add_argument("--tcp", type=int, metavar="PORT", help="listen on 127.0.0.1:PORT (0 = any), print the port")
    ap.add_argument("--config", default="{}", help="behaviour as a JSON object")
    ap.add_argument("--trace", help="append one JSON line per received command to this file")
    args = ap.parse_args(argv)

    def on_signal(signum, frame):
        raise SystemExit(0)

    # Ended from outside, the simulator still closes its terminal and trace file on the way out.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)
    sim = PdSim(json.loads(args.config))
    if args.stdio:
        serve_fds(sim, sys.stdin.fileno(), sys.stdout.fileno(), args.trace)
    elif args.pty:
        import pty
        import tty
        master, slave = pty.openpty()
        tty.setraw(slave)
        print(os.ttyname(slave), flush=True)
        serve_fds(sim, master, master, args.trace)
    else:
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", args.tcp))
        srv.listen(1)
        print(srv.getsockname()[1], flush=True)
        conn, _ = srv.accept()
        serve_fds(sim, conn.fileno(), conn.fileno(), args.trace)
    return 0


if __name__ == "__main__":
    sys.exit(main())
