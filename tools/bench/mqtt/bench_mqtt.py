"""Taps over MQTT against the real agent and Debian's mosquitto; prints figures, asserts nothing."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "live"))
import bench_live as live  # noqa: E402  (simulators and agent helpers)

READERS = 8
TAPS = int(os.environ.get("ZELK_BENCH_MQTT_TAPS", "4000"))


def broker_program():
    for p in ("/usr/sbin/mosquitto", "/usr/bin/mosquitto"):
        if os.path.exists(p):
            return p
    raise SystemExit("mosquitto is not installed")


def group_child(args, out):
    # Own process group, so the broker and the consumer die with the benchmark, whatever happens.
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                            start_new_session=True)


def end_group(p):
    if p and p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def received(path):
    payloads = []
    with open(path, errors="replace") as f:
        for line in f:
            topic, _, body = line.rstrip("\n").partition(" ")
            try:
                payloads.append(json.loads(body).get("payload", ""))
            except ValueError:
                pass
    return payloads


def write_ini(path, web_port, dead_port, broker_port, links):
    live.write_agent_ini(path, dead_port, ["Port=%d" % web_port], links, ["PollMs=20", "TapToMqtt=1"],
                         ["[Mqtt]", "Broker=mqtt://127.0.0.1:%d" % broker_port, "TopicPrefix=bench"])


def main():
    agent_path = live.agent_from_argv()
    folder = tempfile.mkdtemp(prefix="zelk_bench_mqtt_")
    sims, agent, broker, consumer = [], None, None, None
    try:
        broker_port = live.free_port()
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % broker_port)
            if os.geteuid() == 0:
                f.write("user root\n")
        broker = group_child([broker_program(), "-c", conf], open(os.path.join(folder, "broker.log"), "w"))
        out_path = os.path.join(folder, "taps.txt")
        deadline = time.monotonic() + 10
        while not port_open(broker_port):
            if time.monotonic() > deadline:
                raise SystemExit("the broker did not start")
            time.sleep(0.05)
        consumer = group_child(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port), "-q", "1",
                                "-t", "bench/+/tap", "-F", "%t %p"], open(out_path, "w"))
        for n in range(READERS):
            sims.append(live.start_sim(folder, n))
        data = os.path.join(folder, "ProgramData", "ZELKAgent")
        os.makedirs(data)
        web_port = live.free_port()
        write_ini(os.path.join(data, "ZELKAgent.ini"), web_port, live.free_port(), broker_port,
                  [s[1] for s in sims])
        agent = live.start_agent(agent_path, folder)
        base = "http://127.0.0.1:%d" % web_port
        live.wait_connected(base, READERS)
        time.sleep(1)
        controls = [s[2] for s in sims]
        sent = ["mqtt-%d" % i for i in range(TAPS)]
        t0 = time.monotonic()
        for i, payload in enumerate(sent):
            live.sim_command(controls[i % READERS], "tap %s NTAG 04AA" % payload)
        deadline = time.monotonic() + 600
        while len(set(received(out_path)) & set(sent)) < TAPS and time.monotonic() < deadline:
            time.sleep(0.2)
        elapsed = time.monotonic() - t0
        time.sleep(2)  # anything sent twice would arrive now
        got = [p for p in received(out_path) if p.startswith("mqtt-")]
        unique = set(got) & set(sent)
        print("MQTT broker: %d of %d taps, lost %d, duplicated %d" %
              (len(unique), TAPS, TAPS - len(unique), len(got) - len(set(got))))
        print("taps per second, tap to broker to subscriber, %d readers: %.0f (%d taps in %.1f s)" %
              (READERS, len(unique) / elapsed, TAPS, elapsed))
    finally:
        if agent:
            live.stop_agent(agent)
        for p, _, control in sims:
            live.stop_sim(p, control)
        end_group(consumer)
        end_group(broker)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
