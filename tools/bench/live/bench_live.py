"""Live tap figures against the real agent and simulated readers; prints figures, asserts nothing."""
import os
import random
import re
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SIM = os.path.join(ROOT, "tools", "reader_sim", "reader_sim.py")
READERS = 8
IDLE_SECONDS = int(os.environ.get("ZELK_BENCH_IDLE_S", "60"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_sim(folder, n):
    link = os.path.join(folder, "reader%d" % n)
    control = os.path.join(folder, "control%d.sock" % n)
    p = subprocess.Popen([sys.executable, SIM, "--link", link, "--control", control, "--label", "BENCH-%d" % n],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    seen = set()
    while len(seen) < 2:
        line = p.stdout.readline()
        if not line:
            raise SystemExit("reader simulator %d ended" % n)
        seen.add(line.split(" ", 1)[0])
    threading.Thread(target=lambda: p.stdout.read(), daemon=True).start()
    return p, link, control


def sim_command(control, line):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(control)
    s.sendall((line + "\n").encode())
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    s.close()
    return answer.decode().strip()


def start_agent(agent_path, folder):
    """The agent in console mode on the data folder below `folder` (its ZELKAgent.ini already written)."""
    env = dict(os.environ, ProgramData=os.path.join(folder, "ProgramData"))
    return subprocess.Popen([agent_path, "appmode"], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_connected(base, readers, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        try:
            zelks = status(base).get("ZELKs", [])
            if len(zelks) == readers and all(z.get("Connected") for z in zelks):
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit("the readers did not connect")
        time.sleep(0.2)


def stop_agent(agent, timeout=15, key=b"q\n"):
    """Ends a console agent with its stop key, killing it only when it does not end in time."""
    try:
        agent.stdin.write(key)
        agent.stdin.flush()
        agent.stdin.close()
        agent.wait(timeout)
    except Exception:
        agent.kill()
        agent.wait()


def stop_sim(process, control):
    try:
        sim_command(control, "quit")
    except OSError:
        pass
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()


def agent_from_argv():
    """The agent of the build folder named on the command line (default build/bench)."""
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bench")
    agent_path = os.path.join(build, "zelk_agent", "app", "zelk_agent")
    if not os.path.exists(agent_path):
        raise SystemExit("no agent at %s" % agent_path)
    return agent_path


def write_agent_ini(path, dead_port, server, links, reader, more=()):
    """One web server (its lines `server`), a reader on each link (each with the lines `reader`), the `more`
    sections, and every cloud and update URL on a dead local port, so nothing leaves the machine."""
    dead = "http://127.0.0.1:%d" % dead_port
    lines = ["[WebServers]", "DefaultWebServer=WebServer", "[WebServer]"] + server + ["[ZELKs]"]
    lines += ["R%d=Reader%d" % (i, i) for i in range(len(links))]
    for i, link in enumerate(links):
        lines += ["[Reader%d]" % i, "Port=" + link] + reader
    lines += list(more)
    lines += ["[Cloud]"] + ["%s=%s/x" % (k, dead) for k in ("DiscoveryURL", "FileURL", "HeartbeatURL", "AuthURL",
                                                            "TapURL", "ConnTestUrl")]
    lines += ["[Update]", "Auto=0", "Interval=3650d", "AgentVersionURL=%s/v.txt" % dead,
              "AgentInstallerURL=%s/a.msi" % dead, "[Log]", "Timestamp="]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_ini(path, web_port, dead_port, poll_ms, links):
    write_agent_ini(path, dead_port, ["Port=%d" % web_port, "ConfigServer=1", "TapServer=1", "MaxConnections=400",
                                      "MaxConnectionsPerPeer=400", "MaxStreams=200", "MaxStreamsPerPeer=200"],
                    links, ["TapToServer=1", "TapPollTimeout=1000", "PollMs=%d" % poll_ms])


def set_poll_ms(path, poll_ms):
    with open(path) as f:
        text = f.read()
    text = re.sub(r"PollMs=\d+", "PollMs=%d" % poll_ms, text)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def status(base):
    import json
    with urllib.request.urlopen(base + "/getstatus", timeout=5) as r:
        return json.loads(r.read())


def switches(pid):
    """Context switches per thread id (threads that come and go are compared only while both exist)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                out[tid] = sum(int(line.split()[1]) for line in f
                               if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            pass
    return out


def idle_cpu(pid, seconds):
    hz = os.sysconf("SC_CLK_TCK")
    ticks, ctx, t0 = cpu_ticks(pid), switches(pid), time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    used = (cpu_ticks(pid) - ticks) / hz
    after = switches(pid)
    moved = sum(after[t] - ctx[t] for t in after if t in ctx)
    return 100 * used / elapsed, moved / elapsed, elapsed


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


class StreamClients:
    """Open /tapstream connections read by one thread; records when each payload reached each client."""

    def __init__(self, port, count):
        self.sel = selectors.DefaultSelector()
        self.seen = {}  # payload -> list of receive times
        self.lock = threading.Lock()
        self.socks = []
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"GET /tapstream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ, {"buf": b""})
            self.socks.append(s)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            for key, _ in self.sel.select(0.2):
                now = time.monotonic()
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                if not data:
                    self.sel.unregister(key.fileobj)
                    continue
                key.data["buf"] += data
                for payload in re.findall(rb'"payload":"([^"]*)"', key.data["buf"]):
                    with self.lock:
                        self.seen.setdefault(payload.decode(), []).append(now)
                key.data["buf"] = key.data["buf"][key.data["buf"].rfind(b"\n\n") + 2:] if b"\n\n" in key.data["buf"] else key.data["buf"]

    def wait(self, payload, clients, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                times = self.seen.get(payload, [])
                if len(times) >= clients:
                    return list(times)
            time.sleep(0.001)
        return None

    def close(self):
        self.stop = True
        self.thread.join()
        for s in self.socks:
            s.close()


def measure(clients, controls, count, label, poll_ms):
    latencies, spreads = [], []
    for i in range(count):
        control = controls[i % len(controls)]
        payload = "%s-%d-%d" % (label, i, random.randrange(1 << 30))
        # Taps land anywhere in the poll cycle: a pause spread over two whole cycles.
        time.sleep(0.02 + random.uniform(0, 2 * poll_ms / 1000.0))
        t0 = time.monotonic()
        sim_command(control, "tap %s NTAG 04AA" % payload)
        times = clients.wait(payload, len(clients.socks))
        if times is None:
            print("  %s: tap %s never arrived at every client" % (label, payload))
            continue
        latencies.append((min(times) - t0) * 1000)
        spreads.append((max(times) - min(times)) * 1000)
    return latencies, spreads


def summary(values):
    if not values:
        return "no figures"
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(len(values) * 0.9))]
    return "median %.1f ms, p90 %.1f ms, max %.1f ms (%d taps)" % (statistics.median(values), p90, values[-1], len(values))


def main():
    agent_path = agent_from_argv()
    folder = tempfile.mkdtemp(prefix="zelk_bench_live_")
    sims, agent = [], None
    try:
        for n in range(READERS):
            sims.append(start_sim(folder, n))
        data = os.path.join(folder, "ProgramData", "ZELKAgent")
        os.makedirs(data)
        ini = os.path.join(data, "ZELKAgent.ini")
        web_port = free_port()
        write_ini(ini, web_port, free_port(), 50, [s[1] for s in sims])
        agent = start_agent(agent_path, folder)
        base = "http://127.0.0.1:%d" % web_port
        wait_connected(base, READERS)
        controls = [s[2] for s in sims]

        time.sleep(3)
        cpu, ctx, elapsed = idle_cpu(agent.pid, IDLE_SECONDS)
        print("idle CPU, %d readers at PollMs=50, %d s from /proc: %.2f%% of one core (%.0f thread switches/s)" %
              (READERS, round(elapsed), cpu, ctx))
        if os.environ.get("ZELK_BENCH_LIVE_IDLE_ONLY"):
            return
        one = StreamClients(web_port, 1)
        lat50, _ = measure(one, controls, 60, "p50", 50)
        print("tap to /tapstream event, PollMs=50, 1 client: " + summary(lat50))
        one.close()

        many = StreamClients(web_port, 100)
        lat100, spread = measure(many, controls, 40, "fan", 50)
        print("tap to /tapstream event, PollMs=50, 100 clients (first client): " + summary(lat100))
        print("fan-out, first to last of 100 clients for one tap: " + summary(spread))
        many.close()

        set_poll_ms(ini, 500)
        time.sleep(3)
        cpu, ctx, elapsed = idle_cpu(agent.pid, max(10, IDLE_SECONDS // 2))
        print("idle CPU, %d readers at PollMs=500, %d s from /proc: %.2f%% of one core (%.0f thread switches/s)" %
              (READERS, round(elapsed), cpu, ctx))
        one = StreamClients(web_port, 1)
        lat500, _ = measure(one, controls, 30, "p500", 500)
        print("tap to /tapstream event, PollMs=500, 1 client: " + summary(lat500))
        one.close()
    finally:
        if agent:
            stop_agent(agent)
        for p, _, control in sims:
            stop_sim(p, control)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
