#!/usr/bin/env python3
"""HTTP/1.1 test peer on 127.0.0.1 with exact, scripted framings.

Prints "PORT <n>" once it listens. Serves keep-alive connections; with --cert/--key it speaks TLS
(versions limited by --tls). The path picks the answer:

  /len        Content-Length body "hello"
  /chunked    chunked body with extensions and trailer fields, sent in small pieces
  /nolength   headers only, then the connection stays open and silent
  /http10     an HTTP/1.0 status line
  /late11     HTTP/1.1 only on the second line
  /midbody    Content-Length 100, 10 bytes, then close
  /hang       reads the request, prints "HANG /hang" and never answers
  /echo       the request as received (head and body) as a Content-Length body
  /close      "Connection: close" answer, then the connection is closed
  /drop       a normal answer, then the connection is closed without notice
  /count      "accepts=<n> closed=<m>": connections accepted (TLS: handshakes completed) and ended
  /big        Content-Length 1000000 with the body
  /drip       Content-Length 1000, one byte every 100 ms
"""
import argparse
import socket
import ssl
import sys
import threading
import time

stats_lock = threading.Lock()
stats = {"accepts": 0, "closed": 0}


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(4096)
        if not data:
            return None, b""
        pending += data
    head, rest = pending.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = conn.recv(4096)
        if not data:
            return None, b""
        rest += data
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


def answer(conn, request):
    """Sends the answer; returns False when the connection must end."""
    line = request.split(b"\r\n", 1)[0].decode("latin-1")
    path = line.split(" ")[1] if " " in line else "/"
    path = path.split("?")[0]
    if path == "/len":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
    elif path == "/chunked":
        pieces = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                  b"5;name=value\r\nhel", b"lo\r\n", b"7\r\n, world\r\n",
                  b"A;x=\"q\"\r\n0123456789\r\n", b"0\r\nX-Trailer: 1\r\n", b"Another: two\r\n\r\n"]
        for p in pieces:
            conn.sendall(p)
            time.sleep(0.01)
    elif path == "/nolength":
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Kind: bare\r\n\r\n")
    elif path == "/http10":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi")
    elif path == "/late11":
        conn.sendall(b"XTTP/1.0 200 OK\r\nX-Version: HTTP/1.1\r\n\r\n")
    elif path == "/midbody":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
        return False
    elif path == "/hang":
        print("HANG /hang", flush=True)
        time.sleep(30)
        return False
    elif path == "/echo":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(request) + request)
    elif path == "/close":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye")
        return False
    elif path == "/drop":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndrop")
        return False
    elif path == "/count":
        with stats_lock:
            body = ("accepts=%d closed=%d" % (stats["accepts"], stats["closed"])).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    elif path == "/drip":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
        for _ in range(1000):
            conn.sendall(b"x")
            time.sleep(0.1)
    elif path == "/big":
        body = b"x" * 1000000
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    else:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    return True


def serve(conn, tls_context):
    try:
        if tls_context is not None:
            conn.settimeout(10)
            conn = tls_context.wrap_socket(conn, server_side=True)
        with stats_lock:
            stats["accepts"] += 1
        conn.settimeout(60)
        pending = b""
        while True:
            request, pending = read_request(conn, pending)
            if request is None or not answer(conn, request):
                break
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        with stats_lock:
            stats["closed"] += 1
        try:
            conn.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--tls", choices=["1.2", "1.3", "any"], default="any")
    args = ap.parse_args()
    tls_context = None
    if args.cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.cert, args.key)
        if args.tls == "1.2":
            tls_context.maximum_version = ssl.TLSVersion.TLSv1_2
        elif args.tls == "1.3":
            tls_context.minimum_version = ssl.TLSVersion.TLSv1_3
    # The test holds our stdin; when it goes away, so do we.
    def watch_stdin():
        sys.stdin.read()
        import os
        os._exit(0)
    threading.Thread(target=watch_stdin, daemon=True).start()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, tls_context), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
