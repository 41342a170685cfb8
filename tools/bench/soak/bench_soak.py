"""Soak of the tap paths against the real agent; prints figures, asserts nothing."""
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "live"))
import bench_live as live  # noqa: E402  (simulators and agent helpers)

READERS = 8
TAPS = int(os.environ.get("ZELK_BENCH_SOAK_TAPS", "10000"))


class Sink:
    """The custom URL: records every payload it was sent and answers as a tap endpoint does."""

    def __init__(self):
        self.lock = threading.Lock()
        self.received = []
        sink = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0") or "0"))
                try:
                    payload = json.loads(body).get("payload", "")
                except ValueError:
                    payload = ""
                with sink.lock:
                    sink.received.append(payload)
                reply = b'{"code":0}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def count(self):
        with self.lock:
            return len(self.received)


class Poller:
    """A client program taking every queued tap through /polltaps."""

    def __init__(self, base):
        self.base = base
        self.taken = []
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                with urllib.request.urlopen(self.base + "/polltaps", timeout=5) as r:
                    taps = json.loads(r.read()).get("Taps", [])
            except (OSError, ValueError):
                taps = []
            self.taken += [t.get("payload", "") for t in taps]
            if not taps:
                time.sleep(0.05)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def write_ini(path, web_port, dead_port, sink_port, links):
    live.write_agent_ini(path, dead_port, ["Port=%d" % web_port, "TapServer=1", "LatestTapOnly=0"], links,
                         ["TapToServer=1", "TapPollTimeout=0", "PollMs=20", "TapToUrl=1",
                          "TapUrl=http://127.0.0.1:%d/tap" % sink_port])


def main():
    agent_path = live.agent_from_argv()
    folder = tempfile.mkdtemp(prefix="zelk_bench_soak_")
    sims, agent, poller = [], None, None
    sink = Sink()
    try:
        for n in range(READERS):
            sims.append(live.start_sim(folder, n))
        data = os.path.join(folder, "ProgramData", "ZELKAgent")
        os.makedirs(data)
        web_port = live.free_port()
        write_ini(os.path.join(data, "ZELKAgent.ini"), web_port, live.free_port(), sink.port, [s[1] for s in sims])
        agent = live.start_agent(agent_path, folder)
        base = "http://127.0.0.1:%d" % web_port
        live.wait_connected(base, READERS)
        time.sleep(1)
        rss_start = rss_kib(agent.pid)
        poller = Poller(base)
        controls = [s[2] for s in sims]
        sent = ["soak-%d" % i for i in range(TAPS)]
        t0 = time.monotonic()
        # The simulators queue the taps; each reader gives one per poll.
        for i, payload in enumerate(sent):
            live.sim_command(controls[i % READERS], "tap %s NTAG 04AA" % payload)
        rss_warm, warm_at = None, TAPS // 10
        deadline = time.monotonic() + 600
        while (sink.count() < TAPS or len(poller.taken) < TAPS) and time.monotonic() < deadline:
            if rss_warm is None and sink.count() >= warm_at:
                rss_warm = rss_kib(agent.pid)
            time.sleep(0.1)
        elapsed = time.monotonic() - t0
        time.sleep(2)  # anything sent twice would arrive now
        rss_end = rss_kib(agent.pid)
        poller.stop = True
        poller.thread.join()

        with sink.lock:
            received = list(sink.received)
        for name, got in (("URL sink", received), ("poll queue", poller.taken)):
            unique = set(got) & set(sent)
            print("%s: %d of %d taps, lost %d, duplicated %d" %
                  (name, len(unique), TAPS, TAPS - len(unique), len(got) - len(set(got))))
        print("taps per second, tap to URL sink and queue, %d readers: %.0f (%d taps in %.1f s)" %
              (READERS, min(len(set(received)), len(set(poller.taken))) / elapsed, TAPS, elapsed))
        print("agent resident memory: start %.1f MiB, after warm-up (%d taps) %.1f MiB, end %.1f MiB; "
              "growth after warm-up %.2f MiB" % (rss_start / 1024, warm_at, (rss_warm or 0) / 1024, rss_end / 1024,
                                                 (rss_end - (rss_warm or rss_end)) / 1024))
    finally:
        if poller:
            poller.stop = True
        if agent:
            live.stop_agent(agent)
        for p, _, control in sims:
            live.stop_sim(p, control)
        sink.server.shutdown()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
