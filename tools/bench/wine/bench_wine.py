"""The Windows agent under Wine beside the Linux agent: one simulated reader, console mode (appmode); idle CPU
read from /proc and the time from a tap at the reader to its event at a /tapstream client. Prints figures,
asserts nothing; skips with one line when Wine or the Windows build is missing."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "bench", "live"))
import bench_live as live  # noqa: E402  (simulator, stream clients, CPU from /proc)

POLL_MS = 50
IDLE_SECONDS = int(os.environ.get("ZELK_BENCH_WINE_IDLE_S", "30"))
TAPS = int(os.environ.get("ZELK_BENCH_WINE_TAPS", "30"))
COM = "com7"


def ini_text(web_port, dead_port, port_name):
    dead = "http://127.0.0.1:%d" % dead_port
    lines = ["[WebServers]", "DefaultWebServer=WebServer", "[WebServer]", "Port=%d" % web_port, "ConfigServer=1",
             "TapServer=1", "[ZELKs]", "R0=Reader0", "[Reader0]", "Port=" + port_name, "BaudRate=115200",
             "TapToServer=1", "TapPollTimeout=1000", "PollMs=%d" % POLL_MS]
    lines += ["[Cloud]"] + ["%s=%s/x" % (k, dead) for k in ("DiscoveryURL", "FileURL", "HeartbeatURL", "AuthURL",
                                                            "TapURL", "ConnTestUrl")]
    lines += ["[Update]", "Auto=0", "Interval=3650d", "AgentVersionURL=%s/v.txt" % dead,
              "AgentInstallerURL=%s/a.msi" % dead, "[Log]", "Timestamp="]
    return "\r\n".join(lines) + "\r\n"


def wait_connected(base, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            zelks = live.status(base).get("ZELKs", [])
            if zelks and all(z.get("Connected") for z in zelks):
                return True
        except (OSError, ValueError):
            pass
        time.sleep(0.3)
    return False


def prefix_pids(prefix):
    """Processes of this Wine prefix (wineserver, services, the agent) by their environment."""
    want = ("WINEPREFIX=" + prefix).encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if want in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def ticks(pid):
    try:
        return live.cpu_ticks(pid)
    except OSError:
        return 0


def idle_cpu_of(agent_pid, others, seconds):
    """CPU of the agent and, apart, of the other processes listed, in % of one core over the same span."""
    hz = os.sysconf("SC_CLK_TCK")
    a0, o0, t0 = ticks(agent_pid), sum(ticks(p) for p in others), time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    a1, o1 = ticks(agent_pid), sum(ticks(p) for p in others)
    return 100.0 * (a1 - a0) / hz / elapsed, 100.0 * (o1 - o0) / hz / elapsed, elapsed


def run_one(label, start_agent, folder, port_name_for):
    """Starts a simulator and an agent, prints idle CPU and tap latency; returns when both have ended."""
    sims = os.path.join(folder, label.split()[0].lower())
    os.makedirs(sims, exist_ok=True)
    sim, link, control = live.start_sim(sims, 0)
    agent = None
    try:
        web_port = live.free_port()
        agent, others = start_agent(web_port, live.free_port(), port_name_for(link))
        base = "http://127.0.0.1:%d" % web_port
        if not wait_connected(base, 120):
            print("  %s: the reader did not connect; no figures" % label)
            return
        time.sleep(3)
        cpu, other, elapsed = idle_cpu_of(agent.pid, others(), IDLE_SECONDS)
        extra = ", Wine's own processes (wineserver, services) %.2f%%" % other if others() else ""
        print("  %s: idle CPU, 1 reader at PollMs=%d, %d s from /proc: %.2f%% of one core%s" %
              (label, POLL_MS, round(elapsed), cpu, extra))
        clients = live.StreamClients(web_port, 1)
        try:
            latencies, _ = live.measure(clients, [control], TAPS, label.split()[0], POLL_MS)
        finally:
            clients.close()
        print("  %s: tap to /tapstream event, PollMs=%d, 1 client: %s" % (label, POLL_MS, live.summary(latencies)))
    finally:
        if agent:
            live.stop_agent(agent, 30, b"q")
        live.stop_sim(sim, control)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bench")
    win_build = os.path.abspath(os.environ.get("ZELK_WIN_BUILD", os.path.join(ROOT, "build", "win")))
    exe = os.path.join(win_build, "zelk_agent", "app", "zelk_agent.exe")
    linux_agent = os.path.join(build, "zelk_agent", "app", "zelk_agent")
    if not (shutil.which("wine64") or shutil.which("wine")):
        print("Wine figures SKIPPED: Wine is not installed (Debian packages wine, wine64; tests/win32/run installs them)")
        return
    if not os.path.exists(exe):
        print("Wine figures SKIPPED: no Windows build at %s (run scripts/build-windows first)" % exe)
        return
    prefix = os.path.join(win_build, "wineprefix-bench")
    wine_run = os.path.join(ROOT, "tests", "win32", "wine-run")
    env = dict(os.environ, ZELK_WINEPREFIX=prefix)
    subprocess.run([wine_run, "cmd.exe", "/c", "exit", "0"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)
    folder = tempfile.mkdtemp(prefix="zelk_bench_wine_")
    print("one simulated reader on a pseudo-terminal, console mode (appmode), %d taps spread over the poll cycle:" %
          TAPS)
    try:
        if os.path.exists(linux_agent):
            def start_linux(web_port, dead_port, port_name):
                data = os.path.join(folder, "linux", "ZELKAgent")
                os.makedirs(data, exist_ok=True)
                with open(os.path.join(data, "ZELKAgent.ini"), "w") as f:
                    f.write(ini_text(web_port, dead_port, port_name))
                agent = subprocess.Popen([linux_agent, "appmode"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL,
                                         env=dict(os.environ, ProgramData=os.path.join(folder, "linux")))
                return agent, lambda: []
            run_one("Linux agent", start_linux, folder, lambda link: link)
        else:
            print("  Linux agent: not built at %s" % linux_agent)

        dos_link = os.path.join(prefix, "dosdevices", COM)
        data = os.path.join(prefix, "drive_c", "ProgramData", "ZELKAgent")

        def start_wine(web_port, dead_port, port_name):
            shutil.rmtree(data, ignore_errors=True)
            os.makedirs(data)
            with open(os.path.join(data, "ZELKAgent.ini"), "w", newline="") as f:
                f.write(ini_text(web_port, dead_port, port_name))
            agent = subprocess.Popen([wine_run, exe, "appmode"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
            return agent, lambda: [p for p in prefix_pids(prefix) if p != agent.pid]

        def com_port(link):
            if os.path.lexists(dos_link):
                os.remove(dos_link)
            os.symlink(link, dos_link)
            return COM.upper()
        try:
            run_one("Windows agent under Wine", start_wine, folder, com_port)
        finally:
            if os.path.lexists(dos_link):
                os.remove(dos_link)
            # Ends every process of the bench's own prefix (and nothing else).
            server = shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
            subprocess.run([server, "-k"], env=dict(os.environ, WINEPREFIX=prefix), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
