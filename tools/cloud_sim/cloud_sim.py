#!/usr/bin/python3
"""Simulated maker's cloud over HTTPS on 127.0.0.1.

Starts one HTTPS server (certificate and key from --cert/--key) on --port (0: a free port) and prints
"PORT <n>" on standard output. Then reads control requests, one per line, from standard input and
answers each with one line on standard output beginning with "OK" or "ERR". End of input ends it.

Service (paths under https://127.0.0.1:<port>):
  GET  /discovery/SERIAL              {"code":0,"config":..,"heartbeat":..,"auth":..,"tap":..}
  POST /v1/heartbeat                  session valid: code 0 and the files of SERIAL; otherwise code 111
                                      with a fresh challenge when a public_key came along
  POST /v1/auth/do                    signature64 checked (ECDSA P-256, SHA-256, base64 r||s) against the
                                      public key of the last heartbeat: code 0 and a new session
  GET  /v1/config/SERIAL/NAME         the file's bytes; needs X-SESSION of a live session
  POST /v1/tap                        session valid: the tap reply (default {"code":0}); else {"code":111}
  ANY  /custom/...                    the custom reply (default status 200, body {"code":0})
  GET  /conntest                      200
Basic authentication is checked on heartbeat, auth, tap and files (default user "zelk", password
"kelp472"): a wrong one gets 401.

Control requests:
  requests                 JSON list of every request so far: method, path, headers (lower-case
                           names), body, user, fault (the fault mode that met it, or "")
  clear                    forget the recorded requests
  file SERIAL NAME B64 [MODIFIED]   offer a file (SERIAL "*": for every reader); answers its SHA-256
  nofile SERIAL NAME       stop offering it
  fault ENDPOINT MODE [N]  ENDPOINT: discovery heartbeat auth files tap custom conntest all;
                           MODE: none down hang drip 500 garbage empty wrongdigest; N: times (default always)
  heartbeat JSON           members merged into every heartbeat reply (e.g. {"sync":"always"})
  discovery JSON           the discovery reply instead of the default
  discoverystatus N        HTTP status of the discovery reply (default 200)
  authreply JSON           the authentication reply instead of the real check
  errorbody TEXT           body of the "500" fault (default {"error":"internal"})
  tapreply JSON            the tap reply (a list: one element per tap, the last one repeats)
  custom STATUS BODY       the custom URL's reply
  auth USER PASSWORD       the Basic credentials expected
  sessions                 JSON object of live sessions by serial number
  expire SERIAL            end the session of SERIAL
  hang SECONDS             how long "hang" holds a request and "drip" trickles its reply (default 3)
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.files = {}  # (serial, name lower) -> (bytes, modified)
        self.faults = {}  # endpoint -> [mode, remaining or None]
        self.heartbeat_extra = {}
        self.discovery = None
        self.discovery_status = 200
        self.auth_reply = None
        self.error_body = '{"error":"internal"}'
        self.tap_replies = [{"code": 0}]
        self.custom = (200, '{"code":0}')
        self.user, self.password = "zelk", "kelp472"
        self.keys = {}  # serial -> public key text
        self.challenges = {}  # serial -> challenge
        self.sessions = {}  # serial -> token
        self.hang_s = 3.0
        self.base = ""

    def take_fault(self, endpoint):
        with self.lock:
            for name in (endpoint, "all"):
                f = self.faults.get(name)
                if not f or f[0] == "none":
                    continue
                if f[1] is not None:
                    if f[1] <= 0:
                        continue
                    f[1] -= 1
                return f[0]
        return None


STATE = State()


def verify_signature(public_b64, challenge, signature_b64):
    try:
        raw = base64.b64decode(public_b64.lstrip("*"), validate=True)
        sig = base64.b64decode(signature_b64, validate=True)
        if len(raw) != 64 or len(sig) != 64:
            return False
        key = ec.EllipticCurvePublicNumbers(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"),
                                            ec.SECP256R1()).public_key()
        der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
        key.verify(der, challenge.encode("latin-1"), ec.ECDSA(hashes.SHA256()))
        return True
    except (ValueError, InvalidSignature):
        return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if os.environ.get("CLOUD_SIM_DEBUG"):
            sys.stderr.write("cloud_sim: " + (fmt % args) + "\n")

    def endpoint(self):
        p = self.path.split("?", 1)[0]
        for prefix, name in (("/discovery/", "discovery"), ("/v1/heartbeat", "heartbeat"), ("/v1/auth", "auth"),
                             ("/v1/config/", "files"), ("/v1/tap", "tap"), ("/custom", "custom"),
                             ("/conntest", "conntest")):
            if p.startswith(prefix):
                return name
        return "unknown"

    def basic_user(self):
        value = self.headers.get("Authorization", "")
        if not value.lower().startswith("basic "):
            return None, None
        try:
            user, _, password = base64.b64decode(value[6:].strip()).decode("latin-1").partition(":")
            return user, password
        except ValueError:
            return None, None

    def send(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_json(self, obj, status=200):
        self.send(status, json.dumps(obj))

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        user, password = self.basic_user()
        endpoint = self.endpoint()
        fault = STATE.take_fault(endpoint)
        with STATE.lock:
            STATE.requests.append({
                "method": self.command, "path": self.path, "endpoint": endpoint,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("latin-1"), "user": user, "fault": fault or "",
            })
        if fault == "down":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if fault == "hang":
            time.sleep(STATE.hang_s)
            self.close_connection = True
            return
        if fault == "drip":
            # A reply that trickles in, one byte at a time, each well within any receive time-out,
            # and is no use once it is complete.
            data = b"." * 64
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.close_connection = True
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(STATE.hang_s / len(data))
            except OSError:
                pass
            return
        if fault == "500":
            return self.send(500, STATE.error_body)
        if fault == "garbage":
            return self.send(200, b"\x00<html>not json", "text/html")
        if fault == "empty":
            return self.send(200, b"")
        if endpoint in ("heartbeat", "auth", "tap", "files") and (user, password) != (STATE.user, STATE.password):
            return self.send(401, '{"code":401}')
        getattr(self, "do_" + endpoint)(body, fault)

    do_GET = do_POST = do_PUT = handle_any

    def do_unknown(self, body, fault):
        self.send(404, '{"code":404}')

    def do_conntest(self, body, fault):
        self.send(200, "ok", "text/plain")

    def do_discovery(self, body, fault):
        if STATE.discovery is not None:
            return self.send_json(STATE.discovery, STATE.discovery_status)
        b = STATE.base
        self.send_json({"code": 0, "config": b + "/v1/config", "heartbeat": b + "/v1/heartbeat",
                        "auth": b + "/v1/auth", "tap": b + "/v1/tap"})

    def parse(self, body):
        try:
            obj = json.loads(body.decode("utf-8"))
            return obj if isinstance(obj, dict) else None
        except ValueError:
            return None

    def do_heartbeat(self, body, fault):
        msg = self.parse(body)
        if msg is None or not msg.get("serialno"):
            return self.send_json({"code": 400})
        serial = msg["serialno"]
        with STATE.lock:
            live = STATE.sessions.get(serial)
            if "session" in msg and live and msg["session"] == live:
                files = [{"file": name, "sha256": hashlib.sha256(data).hexdigest(), **({"modified": mod} if mod else {})}
                         for (s, name), (data, mod) in sorted(STATE.files.items()) if s in (serial, "*")]
                reply = {"code": 0, "servertimestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                         "files": files}
                reply.update(STATE.heartbeat_extra)
                return self.send_json(reply)
            reply = {"code": 111}
            if msg.get("public_key"):
                STATE.keys[serial] = msg["public_key"]
                STATE.challenges[serial] = secrets.token_hex(16)
                reply["challenge"] = STATE.challenges[serial]
        self.send_json(reply)

    def do_auth(self, body, fault):
        msg = self.parse(body)
        if msg is None or not self.path.startswith("/v1/auth/do"):
            return self.send_json({"code": 400})
        serial = msg.get("serialno", "")
        if STATE.auth_reply is not None:
            return self.send_json(STATE.auth_reply)
        with STATE.lock:
            key = STATE.keys.get(serial)
            challenge = STATE.challenges.pop(serial, None)
        if not key or not challenge or not verify_signature(key, challenge, msg.get("signature64", "")):
            return self.send_json({"code": 1})
        token = secrets.token_hex(16)
        with STATE.lock:
            STATE.sessions[serial] = token
        self.send_json({"code": 0, "session": token})

    def do_files(self, body, fault):
        parts = self.path.split("?", 1)[0].split("/")
        if len(parts) != 5:
            return self.send(404, "no such file", "text/plain")
        serial, name = parts[3], parts[4].lower()
        with STATE.lock:
            live = STATE.sessions.get(serial)
            entry = STATE.files.get((serial, name)) or STATE.files.get(("*", name))
        if not live or self.headers.get("X-SESSION", "") != live:
            return self.send(403, "no session", "text/plain")
        if entry is None:
            return self.send(404, "no such file", "text/plain")
        data = entry[0]
        if fault == "wrongdigest":
            data = data + b"tampered"
        self.send(200, data, "application/octet-stream")

    def do_tap(self, body, fault):
        msg = self.parse(body)
        if msg is None:
            return self.send_json({"code": 400})
        with STATE.lock:
            live = STATE.sessions.get(msg.get("serialno", ""))
            if not live or msg.get("session") != live:
                return self.send_json({"code": 111})
            reply = STATE.tap_replies[0]
            if len(STATE.tap_replies) > 1:
                STATE.tap_replies.pop(0)
        self.send_json(reply)

    def do_custom(self, body, fault):
        status, text = STATE.custom
        self.send(status, text)


def control(line):
    word, _, arg = line.strip().partition(" ")
    s = STATE
    if word == "requests":
        with s.lock:
            return "OK " + json.dumps(s.requests)
    if word == "clear":
        with s.lock:
            s.requests = []
        return "OK"
    if word == "file":
        bits = arg.split(" ")
        if len(bits) < 3:
            return "ERR file SERIAL NAME B64 [MODIFIED]"
        data = base64.b64decode(bits[2])
        with s.lock:
            s.files[(bits[0], bits[1].lower())] = (data, bits[3] if len(bits) > 3 else None)
        return "OK " + hashlib.sha256(data).hexdigest()
    if word == "nofile":
        bits = arg.split(" ")
        with s.lock:
            s.files.pop((bits[0], bits[1].lower()), None)
        return "OK"
    if word == "fault":
        bits = arg.split(" ")
        with s.lock:
            s.faults[bits[0]] = [bits[1], int(bits[2]) if len(bits) > 2 else None]
        return "OK"
    if word in ("heartbeat", "discovery", "tapreply"):
        obj = json.loads(arg)
        with s.lock:
            if word == "heartbeat":
                s.heartbeat_extra = obj
            elif word == "discovery":
                s.discovery = obj
            else:
                s.tap_replies = obj if isinstance(obj, list) else [obj]
        return "OK"
    if word == "discoverystatus":
        s.discovery_status = int(arg)
        return "OK"
    if word == "authreply":
        s.auth_reply = json.loads(arg)
        return "OK"
    if word == "errorbody":
        s.error_body = arg
        return "OK"
    if word == "custom":
        status, _, body = arg.partition(" ")
        with s.lock:
            s.custom = (int(status), body)
        return "OK"
    if word == "auth":
        user, _, password = arg.partition(" ")
        with s.lock:
            s.user, s.password = user, password
        return "OK"
    if word == "sessions":
        with s.lock:
            return "OK " + json.dumps(s.sessions)
    if word == "expire":
        with s.lock:
            s.sessions.pop(arg.strip(), None)
        return "OK"
    if word == "hang":
        s.hang_s = float(arg)
        return "OK"
    return "ERR unknown request"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()

    def on_signal(signum, frame):
        raise SystemExit(0)

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    STATE.base = "https://127.0.0.1:%d" % port
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % port, flush=True)
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                answer = control(line)
            except (ValueError, IndexError, KeyError) as e:
                answer = "ERR " + str(e).replace("\n", " ")
            print(answer, flush=True)
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
