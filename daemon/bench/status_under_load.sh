#!/usr/bin/env bash
# Load on "/status" while slow handlers run: starts the daemon binary on a
# free loopback port, keeps caster tests (against a caster that accepts and
# never answers) and dongle tests (scanning switched off, simulated dongle
# when its library is given) running, and measures "/status" with wrk.
# The desktop polls "/status" every 3 s with a 5-s limit, so p99 must stay
# far below 5 s.
#
#   daemon/bench/status_under_load.sh [build-dir] [seconds]
# Needs wrk, curl and python3. Not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
secs=${2:-15}
daemon=$build/daemon/zilvane-daemon
fake=$build/daemon/tests/libfake_rtlsdr.so

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
caster_port=$(free_port)

cat >"$work/config.toml" <<TOML
[api]
url = "https://127.0.0.1:9"
key = "YOUR_API_KEY_HERE"

[node]
id = "node-bench"
hardware_type = "tier1_rtlsdr"
label = "Bench"

[node.location]
latitude = 0.0
longitude = 0.0
altitude_m = 0.0

[daemon]
heartbeat_interval_secs = 15
submit_interval_secs = 30
status_bind = "127.0.0.1:$port"

[sdr]
sample_rate = 2048000
center_frequency = 100000000
gain = -1
TOML

# A caster that takes connections and never says a word.
python3 - "$caster_port" >/dev/null 2>&1 <<'PY' &
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64)
held = []
end = time.time() + 600
s.settimeout(1)
while time.time() < end:
    try: held.append(s.accept()[0])
    except socket.timeout: pass
PY
pids+=($!)

env=(NO_COLOR=1 "ProgramData=$work/programdata")
if [ -f "$fake" ]; then
  echo "devices 1" >"$work/scene.txt"
  env+=("LD_PRELOAD=$fake" "FAKE_RTLSDR_SCENE=$work/scene.txt")
fi
env "${env[@]}" "$daemon" --config "$work/config.toml" >"$work/daemon.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/status" >/dev/null && break; sleep 0.1; done
curl -sf -X POST "http://127.0.0.1:$port/scanner/stop" >/dev/null

# Slow handlers, kept busy for the whole run.
end=$((SECONDS + secs + 2))
for _ in 1 2 3 4; do
  ( while [ $SECONDS -lt $end ]; do
      curl -s -m 30 -H 'Content-Type: application/json' \
        -d "{\"caster_url\":\"127.0.0.1\",\"port\":$caster_port,\"mountpoint\":\"M\"}" \
        "http://127.0.0.1:$port/rtk/test" >/dev/null
    done ) &
  pids+=($!)
done
( while [ $SECONDS -lt $end ]; do
    curl -s -m 30 -H 'Content-Type: application/json' -d '{"index":0}' "http://127.0.0.1:$port/sdr/test" >/dev/null
  done ) &
pids+=($!)
sleep 1

echo "== wrk on /status for ${secs}s with 4 caster tests and 1 dongle test running"
wrk -t2 -c16 -d"${secs}s" --latency "http://127.0.0.1:$port/status"
