#!/usr/bin/env python3
"""Download site for the update tests: serves a folder over HTTP/1.1 on 127.0.0.1.

Usage: download_site.py FOLDER [REQUEST_LOG]. Prints "PORT <n>" once it listens; ends when stdin
closes. With REQUEST_LOG, each request appends "<path> <User-Agent>" to that file.
"""
import functools
import http.server
import sys
import threading


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        if len(sys.argv) > 2:
            with open(sys.argv[2], "a") as log:
                log.write("%s %s\n" % (self.path, self.headers.get("User-Agent", "-")))
        super().do_GET()


def main():
    handler = functools.partial(Handler, directory=sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
