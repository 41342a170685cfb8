#!/usr/bin/python3
"""Simulated ZELK reader on a pseudo-terminal.

Plays one reader with the line-oriented text protocol on a pseudo-terminal and prints, on standard
output, one line "PORT <path>" (the path to open) and one line "CONTROL <socket path>", then runs until
told to quit (control "quit", SIGTERM or SIGINT).

Control channel: a Unix stream socket. Each request is one line; each answer is one line beginning
with "OK" or "ERR". Requests:

  tap PAYLOAD [TYPE [UID]]   queue a tag read; answered "OK <monotonic seconds>" when accepted
  events HEX                 set pending event bits (reported and cleared by the next "events")
  set FIELD VALUE            change an information field: ident firmware hardware serialno label
                             atca expansion status keyslots api osdp osdpaddr flags getserial
                             (an empty VALUE clears it; "flags" takes a comma list of flag lines)
  info JSON                  replace the whole information block by a JSON array of lines
  typefail on|off            answer "FAIL" to "TYPE"
  mute COMMAND / unmute COMMAND   leave one command (e.g. p, getpublic) unanswered
  silence on|off             ignore every command
  garbage N                  send N random bytes at once
  garbagereply on|off        answer every command with random bytes and a line end
  partial TEXT               answer the next command with TEXT and no line end
  long N                     answer the next command with N characters and no line end
  flood on|off               keep sending lines without pause after "b"
  delay MS                   answer every command MS milliseconds late
  eol crlf|lf|cr             line end of answers (default crlf)
  unplug MS                  close the pseudo-terminal; come back after MS ms (0: until "replug")
  replug                     come back now (a new pseudo-terminal; the --link path follows it)
  lines                      JSON array of every line received since the last "clear"
  clear                      forget the received lines
  received                   JSON array of the files received by rz (names in the --files folder)
  port                       current pseudo-terminal path
  publickey                  the public key as "getpublic" gives it (without the marker)
  osdp JSON / osdptrace / osdpfile   OSDP peripheral mode only (see below)
  quit                       end the simulator

Reader commands served (after "_" and a line feed, as "?" + command + line feed): b, p, events,
"events HEX", getserial, getpublic, "sign TEXT", r, TYPE, t, uid, "LED ...", x (reboot: away for
--reboot-ms). Raw lines "?led ...", "?beep ..." and ">..." are recorded; ">" is answered "OK" when the
firmware's major number is 2 or more. "rz" + carriage return hands the port to `rz` (files land in
--files); carriage return, "!serial.txt", carriage return sends the --serial-file with `sz`. While
lrzsz runs, the port is its own: lrzsz's receiver lingers briefly after a transfer, so leave about half
a second before the next command. READER_SIM_DEBUG=1 traces every line and request on stderr.
Signing: ECDSA P-256 over SHA-256 of the challenge; "getpublic" answers "*" + base64 of X||Y and
"sign" the base64 of r||s. The key comes from --key (PEM, created when missing) or is generated.
OSDP peripheral mode (--osdp-pd CONFIG): the information block reports "OSDP: Enabled" and the PD's
address, text lines ("_", "?...") are still served, and OSDP packets (starting with 0x53) go to the PD
model of tools/osdp_pd_sim (its configuration keys apply). In this mode "tap" queues a formatted card
read "TYPE,UID:PAYLOAD", "osdp JSON" queues any PD event object, "osdptrace" answers the JSON list of
commands the PD received and "osdpfile" the hex of the file it received by file transfer.
"""

import argparse
import base64
import heapq
import json
import os
import pty
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


DEBUG = bool(os.environ.get("READER_SIM_DEBUG"))


def debug(text):
    if DEBUG:
        sys.stderr.write("reader_sim %.3f: %s\n" % (time.monotonic(), text))
        sys.stderr.flush()


def now():
    return time.monotonic()


class Key:
    def __init__(self, path):
        self.private = None
        if path and os.path.exists(path):
            with open(path, "rb") as f:
                self.private = serialization.load_pem_private_key(f.read(), password=None)
        if self.private is None:
            self.private = ec.generate_private_key(ec.SECP256R1())
            if path:
                with open(path, "wb") as f:
                    f.write(self.private.private_bytes(serialization.Encoding.PEM,
                                                       serialization.PrivateFormat.PKCS8,
                                                       serialization.NoEncryption()))
        nums = self.private.public_key().public_numbers()
        self.public_b64 = base64.b64encode(nums.x.to_bytes(32, "big") + nums.y.to_bytes(32, "big")).decode()

    def sign(self, text):
        der = self.private.sign(text.encode("latin-1"), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        return base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode()


class Reader:
    def __init__(self, args):
        self.args = args
        self.key = Key(args.key)
        self.fields = {
            "ident": args.ident, "firmware": args.firmware, "hardware": args.hardware,
            "serialno": args.serial_number, "label": args.label, "atca": args.atca,
            "expansion": args.expansion, "status": args.status, "keyslots": args.key_slots,
            "api": args.api_level, "osdp": args.osdp, "osdpaddr": args.osdp_address,
            "flags": args.flags, "getserial": args.getserial,
        }
        self.info_override = None
        self.master = self.slave = None
        self.pty_path = None
        self.taps = []
        self.current = ("", "", "")
        self.events = 0
        self.event_mask = 0
        self.typefail = args.type_fail
        self.muted = set()
        self.silence = False
        self.garbagereply = False
        self.partial = None
        self.flood = False
        self.delay_ms = 0
        self.eol = b"\r\n"
        self.lines = []
        self.inbuf = b""
        self.timers = []  # (time, seq, action)
        self.seq = 0
        self.outq = []  # (time, seq, bytes)
        self.child = None
        self.replug_at = None
        self.received_dir = args.files
        self.pd = None
        if args.osdp_pd is not None:
            sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "osdp_pd_sim"))
            from osdp_pd_sim import PdSim
            text = args.osdp_pd
            if text.startswith("@"):
                with open(text[1:]) as f:
                    text = f.read()
            self.pd = PdSim(json.loads(text or "{}"))
            if not self.fields["osdp"]:
                self.fields["osdp"] = "Enabled"
            if not self.fields["osdpaddr"]:
                self.fields["osdpaddr"] = str(self.pd.address)
            # A reader that reports SecureOnly refuses plain commands, as the real one does.
            if "secureonly" in self.fields["osdp"].lower() and "secure_only" not in json.loads(text or "{}"):
                self.pd.secure_only = True

    # ---- pseudo-terminal ----
    def plug(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        attrs = termios.tcgetattr(self.slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.pty_path = os.ttyname(self.slave)
        if self.args.link:
            tmp = self.args.link + ".new"
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
            os.symlink(self.pty_path, tmp)
            os.replace(tmp, self.args.link)
        self.inbuf = b""
        self.replug_at = None

    def unplug(self, ms):
        if self.master is None:
            return
        # A transfer program holds the line too; with the device gone it goes as well, so the host sees
        # the hang-up in the middle of the transfer.
        if self.child is not None:
            self.child.kill()
            self.child.wait()
            self.child = None
        if self.args.link:
            try:
                os.unlink(self.args.link)
            except FileNotFoundError:
                pass
        os.close(self.master)
        os.close(self.slave)
        self.master = self.slave = None
        self.outq = []
        self.flood = False
        self.replug_at = now() + ms / 1000.0 if ms > 0 else None

    def path(self):
        return self.args.link or self.pty_path

    # ---- output ----
    def send(self, data, delay=None):
        if self.master is None:
            return
        d = self.delay_ms if delay is None else delay
        self.seq += 1
        heapq.heappush(self.outq, (now() + d / 1000.0, self.seq, data))

    def reply(self, text):
        if self.silence:
            return
        if self.garbagereply:
            self.send(bytes(random.randrange(256) for _ in range(40)) + self.eol)
            return
        if self.partial is not None:
            data, self.partial = self.partial, None
            self.send(data)
            return
        self.send(text.encode("latin-1") + self.eol)

    def flush_output(self):
        t = now()
        while self.outq and self.outq[0][0] <= t and self.master is not None:
            _, _, data = heapq.heappop(self.outq)
            try:
                os.write(self.master, data)
            except OSError:
                pass

    # ---- protocol ----
    def info_lines(self):
        if self.info_override is not None:
            return list(self.info_override)
        f = self.fields
        out = [f["ident"]]
        for key, name in (("firmware", "firmware"), ("hardware", "hardware"), ("serialno", "Serial number"),
                          ("label", "ZELK label"), ("atca", "ATCA"), ("expansion", "Expansion"),
                          ("status", "status"), ("keyslots", "Key slots used"), ("api", "API Level"),
                          ("osdp", "OSDP"), ("osdpaddr", "OSDP address")):
            if f[key] != "":
                out.append("%s: %s" % (name, f[key]))
        out += [x for x in f["flags"].split(",") if x]
        return out

    def on_line(self, raw):
        line = raw.decode("latin-1")
        debug("line %r" % line)
        if line == "" or line == "_":
            return
        self.lines.append(line)
        if self.silence:
            return
        if line == "rz":
            self.start_child(["rz", "-b", "-y", "-q"], cwd=self.received_dir)
            return
        if line == "!serial.txt":
            if self.args.serial_file and os.path.exists(self.args.serial_file):
                self.start_child(["sz", "-b", "-q", self.args.serial_file], cwd=None)
            return
        if line.startswith(">"):
            if self.firmware_major() >= 2:
                self.reply("OK")
            return
        if not line.startswith("?"):
            return
        cmd = line[1:]
        if cmd.split(" ", 1)[0] in self.muted:
            return
        low = cmd.lower()
        if low.startswith("led") or low.startswith("beep"):
            return  # indicator commands and feedback texts are only recorded
        if cmd == "b":
            for l in self.info_lines():
                self.reply(l)
            if self.flood:
                self.flood_more()
        elif cmd == "p":
            self.reply("OK")
        elif cmd == "events":
            bits, self.events = self.events, 0
            self.reply("%x" % bits)
        elif cmd.startswith("events "):
            try:
                self.event_mask = int(cmd[7:], 16)
                self.reply("OK")
            except ValueError:
                self.reply("FAIL")
        elif cmd == "getserial":
            self.reply(self.fields["getserial"])
        elif cmd == "getpublic":
            self.reply("*" + self.key.public_b64)
        elif cmd.startswith("sign "):
            self.reply(self.key.sign(cmd[5:]))
        elif cmd == "r":
            if self.taps:
                self.current = self.taps.pop(0)
                self.reply(self.current[0])
            else:
                self.reply("OK")
        elif cmd == "TYPE":
            self.reply("FAIL" if self.typefail else self.current[1])
        elif cmd == "t":
            self.reply(self.current[1])
        elif cmd == "uid":
            self.reply(self.current[2])
        elif cmd == "x":
            self.unplug(self.args.reboot_ms)
            if self.args.reboot_ms <= 0:
                self.replug_at = now()
        else:
            self.reply("FAIL")

    def flood_more(self):
        if self.flood and self.master is not None:
            self.send(b"firmware: V9.9.9.9" + self.eol, delay=0)
            self.at(0.05, self.flood_more)

    def firmware_major(self):
        fw = self.fields["firmware"]
        try:
            return int(fw.lstrip("Vv").split(".")[0])
        except ValueError:
            return 0

    def at(self, delay_s, action):
        self.seq += 1
        heapq.heappush(self.timers, (now() + delay_s, self.seq, action))

    def on_input(self, data):
        self.inbuf += data
        if self.pd is not None:
            self.route_osdp()
            if not self.inbuf:
                return
        while True:
            cut = [i for i in (self.inbuf.find(b"\n"), self.inbuf.find(b"\r")) if i >= 0]
            if not cut:
                break
            i = min(cut)
            line, self.inbuf = self.inbuf[:i], self.inbuf[i + 1:]
            self.on_line(line)
            if self.child is not None:
                self.inbuf = b""
                return
            if self.pd is not None:
                self.route_osdp()
        if len(self.inbuf) > 4096:
            self.inbuf = b""  # a line without end: dropped rather than kept forever

    def route_osdp(self):
        # At a line boundary, a packet start (SOM) hands whole packets to the PD model. A control panel
        # sends a MARK byte (0xFF) before each packet: it only wakes the line and is dropped.
        while True:
            while self.inbuf[:1] == b"\xff" and self.inbuf[1:2] in (b"\xff", b"\x53"):
                self.inbuf = self.inbuf[1:]
            if not self.inbuf or self.inbuf[0] != 0x53:
                return
            if len(self.inbuf) < 4:
                return
            length = self.inbuf[2] | (self.inbuf[3] << 8)
            if length < 7 or length > 1024:
                self.inbuf = self.inbuf[1:]
                continue
            if len(self.inbuf) < length:
                return
            packet, self.inbuf = self.inbuf[:length], self.inbuf[length:]
            if self.silence:
                continue
            reply = self.pd.feed(packet)
            if reply:
                self.send(reply)

    def start_child(self, argv, cwd):
        # The port belongs to lrzsz until it exits.
        try:
            self.child = subprocess.Popen(argv, stdin=self.master, stdout=self.master,
                                          stderr=sys.stderr if DEBUG else subprocess.DEVNULL, cwd=cwd)
            debug("started %s" % " ".join(argv))
        except OSError:
            self.child = None

    def drain_input(self, settle=0.0):
        # Bytes the host wrote before a control request are handled first, so "lines" sees them.
        # A pseudo-terminal hands written bytes over asynchronously, hence the short settle time.
        while self.master is not None and self.child is None:
            r, _, _ = select.select([self.master], [], [], settle)
            if not r:
                return
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            self.on_input(data)

    # ---- control ----
    def control(self, text):
        debug("control %r" % text)
        self.drain_input(0.03 if text.startswith("lines") else 0.0)
        parts = text.split(" ", 1)
        word, arg = parts[0], (parts[1] if len(parts) > 1 else "")
        onoff = arg.strip().lower() in ("on", "1", "true")
        if word == "tap":
            bits = arg.split(" ")
            while len(bits) < 3:
                bits.append("")
            if self.pd is not None:
                descriptor = ",".join(b for b in bits[1:3] if b)
                text = descriptor + ":" + bits[0] if descriptor else bits[0]
                self.pd.events.append({"kind": "fmt", "reader": 0, "direction": 0, "text": text})
            else:
                self.taps.append((bits[0], bits[1], bits[2]))
            return "OK %.6f" % now()
        if word in ("osdp", "osdptrace", "osdpfile") and self.pd is None:
            return "ERR not in OSDP mode"
        if word == "osdp":
            self.pd.events.append(json.loads(arg))
            return "OK"
        if word == "osdptrace":
            return "OK " + json.dumps(self.pd.trace)
        if word == "osdpfile":
            return "OK " + bytes(self.pd.file).hex()
        if word == "events":
            self.events |= int(arg, 16)
        elif word == "set":
            name, _, value = arg.partition(" ")
            if name not in self.fields:
                return "ERR unknown field"
            self.fields[name] = value
        elif word == "info":
            self.info_override = [str(x) for x in json.loads(arg)]
        elif word == "typefail":
            self.typefail = onoff
        elif word == "mute":
            self.muted.add(arg.strip())
        elif word == "unmute":
            self.muted.discard(arg.strip())
        elif word == "silence":
            self.silence = onoff
        elif word == "garbage":
            self.send(bytes(random.randrange(256) for _ in range(int(arg))), delay=0)
        elif word == "garbagereply":
            self.garbagereply = onoff
        elif word == "partial":
            self.partial = arg.encode("latin-1")
        elif word == "long":
            self.partial = b"L" * int(arg)
        elif word == "flood":
            self.flood = onoff
        elif word == "delay":
            self.delay_ms = int(arg)
        elif word == "eol":
            self.eol = {"crlf": b"\r\n", "lf": b"\n", "cr": b"\r"}[arg.strip()]
        elif word == "unplug":
            self.unplug(int(arg or "0"))
        elif word == "replug":
            if self.master is None:
                self.plug()
        elif word == "lines":
            return "OK " + json.dumps(self.lines)
        elif word == "clear":
            self.lines = []
        elif word == "received":
            names = sorted(os.listdir(self.received_dir)) if self.received_dir else []
            return "OK " + json.dumps(names)
        elif word == "port":
            return "OK " + (self.path() or "")
        elif word == "publickey":
            return "OK " + self.key.public_b64
        elif word == "quit":
            raise SystemExit(0)
        else:
            return "ERR unknown request"
        return "OK"

    # ---- main loop ----
    def run(self, control_path):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(control_path)
        listener.listen(8)
        clients = {}
        try:
            # Inside the try: a parent gone before reading the port (broken pipe) still removes the link.
            self.plug()
            sys.stdout.write("PORT %s\nCONTROL %s\n" % (self.path(), control_path))
            sys.stdout.flush()
            while True:
                if self.child is not None and self.child.poll() is not None:
                    # Back to commands; trailing transfer bytes only make lines that are ignored.
                    debug("transfer program ended: %s" % self.child.returncode)
                    self.child = None
                    self.inbuf = b""
                if self.replug_at is not None and now() >= self.replug_at and self.master is None:
                    self.plug()
                while self.timers and self.timers[0][0] <= now():
                    _, _, action = heapq.heappop(self.timers)
                    action()
                self.flush_output()
                rlist = [listener] + list(clients)
                if self.master is not None and self.child is None:
                    rlist.append(self.master)
                deadlines = [t[0] for t in self.timers[:1]] + [q[0] for q in self.outq[:1]]
                if self.replug_at is not None:
                    deadlines.append(self.replug_at)
                timeout = 1.0 if self.child is None else 0.05
                if deadlines:
                    timeout = max(0.0, min(timeout, min(deadlines) - now()))
                ready, _, _ = select.select(rlist, [], [], timeout)
                for r in ready:
                    if r is listener:
                        c, _ = listener.accept()
                        clients[c] = b""
                    elif r not in clients:
                        # The port: a control request may have unplugged it or drained its input.
                        if self.master is None or r != self.master or self.child is not None:
                            continue
                        if not select.select([self.master], [], [], 0)[0]:
                            continue
                        try:
                            data = os.read(self.master, 4096)
                        except OSError:
                            data = b""
                        if data:
                            self.on_input(data)
                    else:
                        try:
                            data = r.recv(65536)
                        except OSError:
                            data = b""
                        if not data:
                            clients.pop(r, None)
                            r.close()
                            continue
                        buf = clients[r] + data
                        while b"\n" in buf:
                            line, buf = buf.split(b"\n", 1)
                            try:
                                answer = self.control(line.decode("utf-8").rstrip("\r"))
                            except SystemExit:
                                try:  # a client that asked to quit may not wait for the answer
                                    r.sendall(b"OK\n")
                                except OSError:
                                    pass
                                raise
                            except Exception as e:  # bad request: answer, never die
                                answer = "ERR %s" % e
                            try:
                                r.sendall(answer.encode("utf-8") + b"\n")
                            except OSError:
                                break
                        clients[r] = buf
        finally:
            if self.child is not None:
                self.child.kill()
            if self.args.link:
                try:
                    os.unlink(self.args.link)
                except FileNotFoundError:
                    pass
            listener.close()
            try:
                os.unlink(control_path)
            except FileNotFoundError:
                pass


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--link", help="stable path: a symbolic link kept pointing at the current pseudo-terminal")
    p.add_argument("--control", help="control socket path (default: in a new temporary folder)")
    p.add_argument("--ident", default="ZELK-SIM")
    p.add_argument("--firmware", default="V2.1.0.5")
    p.add_argument("--hardware", default="1.02")
    p.add_argument("--serial-number", default="04E1F2A3B4C5D6", help="hardware serial (the UID line)")
    p.add_argument("--label", default="", help="ZELK label line (taken as serial number)")
    p.add_argument("--atca", default="")
    p.add_argument("--expansion", default="")
    p.add_argument("--status", default="0")
    p.add_argument("--key-slots", default="")
    p.add_argument("--api-level", default="4")
    p.add_argument("--osdp", default="", help="value of the OSDP line, e.g. Enabled,SecureOnly")
    p.add_argument("--osdp-address", default="")
    p.add_argument("--flags", default="VCP enabled", help="comma list of flag lines")
    p.add_argument("--getserial", default="SIM00001", help="answer to getserial (FAIL, <NO SERIAL>, ...)")
    p.add_argument("--type-fail", action="store_true", help='answer "FAIL" to TYPE')
    p.add_argument("--key", help="PEM private key file (created when missing)")
    p.add_argument("--reboot-ms", type=int, default=1000, help="time away after x")
    p.add_argument("--files", help="folder where files received by rz land")
    p.add_argument("--serial-file", help="file sent by sz on !serial.txt")
    p.add_argument("--osdp-pd", metavar="CONFIG", help="OSDP peripheral mode: PD configuration as JSON or @file")
    args = p.parse_args()

    tmpdir = None
    control = args.control
    if not control:
        tmpdir = tempfile.mkdtemp(prefix="reader_sim_")
        control = os.path.join(tmpdir, "control")
    if not args.files:
        args.files = os.path.join(tmpdir or tempfile.mkdtemp(prefix="reader_sim_"), "files")
    os.makedirs(args.files, exist_ok=True)

    def on_signal(signum, frame):
        raise SystemExit(0)

    if DEBUG:
        import faulthandler
        faulthandler.register(signal.SIGUSR1)
    # Every ending that can be seen runs the clean-up that removes the port link.
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(signum, on_signal)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    try:
        Reader(args).run(control)
    except SystemExit:
        pass
    finally:
        if tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)


if __name__ == "__main__":
    main()
