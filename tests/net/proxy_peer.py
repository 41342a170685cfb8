#!/usr/bin/env python3
"""A forwarding HTTP proxy on 127.0.0.1 for the client's proxy tests.

Prints "PORT <n>" once it listens, then for every request it receives one line
"REQ <request line> AUTH <Proxy-Authorization value or ->". Every destination name is taken as
127.0.0.1 (the proxy, not the client, resolves it), so tests can use names nobody else knows.

  --user U --password P   answer 407 unless Proxy-Authorization is Basic U:P
  --refuse-connect        answer every CONNECT with 403

Absolute-URI requests are forwarded in origin form; CONNECT opens a tunnel after a 200 answer.
"""
import argparse
import base64
import socket
import sys
import threading

print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None, b""
        data += piece
        if len(data) > 65536:
            return None, b""
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                piece = src.recv(65536)
                if not piece:
                    break
                dst.sendall(piece)
        except OSError:
            pass
        for s in (dst,):
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join(60)


def split_host_port(text, default_port):
    if text.startswith("["):
        host, _, rest = text[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = text.partition(":")
    return host, int(port) if port else default_port


def serve(conn, args):
    try:
        head, rest = read_head(conn)
        if head is None:
            return
        lines = head.split("\r\n")
        request_line = lines[0]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        auth = headers.get("proxy-authorization", "-")
        say("REQ %s AUTH %s" % (request_line, auth))
        method, target, version = request_line.split(" ", 2)
        if args.user is not None:
            want = "Basic " + base64.b64encode(("%s:%s" % (args.user, args.password)).encode()).decode()
            if auth != want:
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 6\r\n\r\ndenied")
                return
        if method == "CONNECT":
            if args.refuse_connect:
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            _, port = split_host_port(target, 443)
            upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
            upstream.settimeout(None)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            relay(conn, upstream)
            upstream.close()
            return
        if not target.startswith("http://"):
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        authority, slash, path = target[len("http://"):].partition("/")
        _, port = split_host_port(authority, 80)
        upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
        upstream.settimeout(None)
        kept = [l for l in lines[1:] if not l.lower().startswith("proxy-authorization:")]
        upstream.sendall(("%s /%s %s\r\n" % (method, path, version)).encode("latin-1") +
                         "\r\n".join(kept).encode("latin-1") + b"\r\n\r\n" + rest)
        relay(conn, upstream)
        upstream.close()
    except (OSError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--user")
    ap.add_argument("--password", default="")
    ap.add_argument("--refuse-connect", action="store_true")
    args = ap.parse_args()

    def watch_stdin():  # the test holds our stdin; when it goes away, so do we
        sys.stdin.read()
        import os
        os._exit(0)
    threading.Thread(target=watch_stdin, daemon=True).start()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
