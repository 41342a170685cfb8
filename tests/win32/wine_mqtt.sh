#!/usr/bin/env bash
# zelk_agent.exe appmode under Wine with a reader tapping and TapToMqtt=1, against Debian's mosquitto on
# loopback: the tap arrives on the reader's topic with its ID, over mqtt:// and then mqtts://, "online" is
# retained while the agent runs and "offline" once "q" has ended it.
source "$(dirname "$0")/wine_common.sh"

broker_program=$(command -v mosquitto || echo /usr/sbin/mosquitto)
if [ ! -x "$broker_program" ] || ! command -v mosquitto_sub >/dev/null; then
  echo "SKIPPED: Debian's mosquitto and mosquitto-clients are not installed" >&2
  exit 77
fi

"$src/tests/support/make_test_pki.sh" "$work/pki" >/dev/null 2>&1 || fail "test PKI not made"
broker_port=$(free_port)
tls_port=$(free_port)
cat > "$work/mosquitto.conf" <<CONF
allow_anonymous true
log_dest stdout
listener $broker_port 127.0.0.1
listener $tls_port 127.0.0.1
certfile $work/pki/server.crt
keyfile $work/pki/server.key
CONF
# Started as root, the broker would change to its own user, who cannot read our private folder.
[ "$(id -u)" != 0 ] || echo "user root" >> "$work/mosquitto.conf"
setsid "$broker_program" -c "$work/mosquitto.conf" > "$work/broker.log" 2>&1 &
broker_pid=$!
cleanup_steps+=("kill $broker_pid; wait $broker_pid 2>/dev/null")
wait_for "(exec 3<>/dev/tcp/127.0.0.1/$broker_port) 2>/dev/null" 20 || { cat "$work/broker.log"; fail "broker did not start"; }

sub=(-h 127.0.0.1 -p "$broker_port" -V 311)
# A consumer of everything under the prefix, from before the agent connects.
setsid mosquitto_sub "${sub[@]}" -q 1 -t 'zelk/wine/#' -F '%t %p' > "$work/messages.txt" 2>&1 &
sub_pid=$!
cleanup_steps+=("kill $sub_pid; wait $sub_pid 2>/dev/null")
retained_status() { mosquitto_sub "${sub[@]}" -t zelk/wine/status -C 1 -W 3 -F '%r %p' 2>/dev/null || true; }

com=com8
start_reader_sim "WINE-MQTT-1" "$com"
port=$(free_port)
settings() {  # broker URL, then more lines
  write_agent_ini "$port" <<INI
[ZELKs]
Reader1=ZELK
[ZELK]
Port=COM8
BaudRate=115200
TapToMqtt=1
[Mqtt]
Broker=$1
TopicPrefix=zelk/wine
${2:-}
INI
}
settings "mqtt://127.0.0.1:$broker_port"

start_appmode
wait_for "grep -q 'MQTT connected' '$agent_log'" 60 || { cat "$agent_log"; fail "agent did not connect to the broker"; }
wait_for '[ "$(retained_status)" = "1 online" ]' 30 || { cat "$agent_log"; fail "no retained online status"; }
# The consumer has its subscription once the status reached it too.
wait_for "grep -q '^zelk/wine/status online' '$work/messages.txt'" 30 || fail "consumer not subscribed"
pass "connected, \"online\" retained"

wait_for "grep -q 'WINE-MQTT-1' '$agent_log'" 60 || { cat "$agent_log"; fail "reader not brought up over $com"; }
sim_tap "https://zelk.example/t/WINEMQTT1" NTAG215 04A1B2C3D4E5F6
wait_for "grep -q 'WINEMQTT1' '$work/messages.txt'" 60 || { cat "$agent_log"; fail "tap not published"; }
line=$(grep -m1 'WINEMQTT1' "$work/messages.txt")
topic=${line%% *}
[[ "$topic" == zelk/wine/*/tap ]] || fail "tap on topic $topic"
python3 -c 'import json, sys
tap = json.loads(sys.argv[1])
assert tap.get("id") and tap.get("payload") == "https://zelk.example/t/WINEMQTT1", tap' "${line#* }" \
  || fail "tap message not as expected: $line"
pass "tap published on $topic with its ID"

# mqtts: the broker by its host name, trusted through the test CA in [Net] ExtraCAFile (read while running).
settings "mqtts://localhost:$tls_port" "[Net]
ExtraCAFile=Z:$work/pki/ca.crt"
wait_for "[ \$(grep -c 'MQTT connected' '$agent_log') -ge 2 ]" 60 || { cat "$agent_log"; fail "no connection over TLS"; }
sim_tap "https://zelk.example/t/WINEMQTT2" NTAG215 04A1B2C3D4E5F6
wait_for "grep -q 'WINEMQTT2' '$work/messages.txt'" 60 || { cat "$agent_log"; fail "tap not published over TLS"; }
pass "tap published over mqtts, checked with the test CA"

stop_appmode
[ "$(retained_status)" = "1 offline" ] || fail "status after the stop: $(retained_status)"
pass "\"offline\" retained after q"
