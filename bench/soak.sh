#!/usr/bin/env bash
# Soak benchmark (not part of CI): N live clients in one host process (bench/soak_host.cpp) against
# the camera simulator and GStreamer's RTSP server for a long time, with one fault a minute, while
# the host's descriptors, threads, resident memory and CPU time are sampled. Afterwards every
# recording is replayed and checked, and bench/soak_report.py writes the figures and a plot.
#
#   bench/soak.sh [--clients N] [--duration SEC] [--fault-every SEC] [--record-seconds SEC]
#                 [--seed N] [--cycles N] [--out DIR] [--label NAME] [--no-results]
#
# --clients         live clients (default 64): half on each server, half of each over UDP, one in
#                   four recording
# --duration        length of the run (default 3600)
# --fault-every     seconds between faults (default 60); the first comes after one period
# --record-seconds  length of each recording file (default 600)
# --seed            seed of the fault choice (default: the time)
# --cycles          start/stop cycles of one client after the run, in a process of their own,
#                   alternating UDP and TCP and stopping at random moments (default 1000; 0: none)
# --out             keeps the logs, samples and recordings there (default: a new folder in /tmp)
# --label           keeps this run's section in bench/RESULTS.md beside the others instead of
#                   replacing the unlabelled one; names its plot bench/soak-NAME.png
# --no-results      leave bench/RESULTS.md alone (for trial runs)
#
# The host process inherits the environment, so allocator settings a host would make (for example
# MALLOC_TRIM_THRESHOLD_=131072, see docs/guide.md) apply to it; the report names any MALLOC_ variable.
#
# Faults, each on one server chosen at random:
#   stream-stop  the server process is stopped (SIGSTOP) for 20 s: no media and no replies, the
#                connections stay open; longer than the clients' 10 s media timeout
#   restart      the server is killed (SIGKILL) and started again on the same port 3 s later
#   reset        every established TCP connection of the server is reset (ss -K)
#   loss         the server is stopped for 5 s: 5 s of media never arrive, as with 5 s of loss
#   crash        not chosen: a server that ended on its own is started again at once, and listed
#                (tc netem and iptables are not available on the machines this runs on)
# Needs: Xvfb, python3-gi with the GStreamer RTSP server, gnuplot; scripts/install-bench-deps.sh.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-soak}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS.md}
CLIENTS=64
DURATION=3600
FAULT_EVERY=60
RECORD_SECONDS=600
SEED=$(date +%s)
CYCLES=1000
OUT=""
WRITE_RESULTS=1
LABEL=""
while [ $# -gt 0 ]; do
    case "$1" in
        --clients) CLIENTS=$2; shift 2 ;;
        --duration) DURATION=$2; shift 2 ;;
        --fault-every) FAULT_EVERY=$2; shift 2 ;;
        --record-seconds) RECORD_SECONDS=$2; shift 2 ;;
        --seed) SEED=$2; shift 2 ;;
        --cycles) CYCLES=$2; shift 2 ;;
        --out) OUT=$2; shift 2 ;;
        --label) LABEL=$2; shift 2 ;;
        --no-results) WRITE_RESULTS=0; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
for tool in Xvfb ss gnuplot /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-bench-deps.sh)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || echo "warning: not root; ss -K may not reset the connections" >&2

# ---- build
# The cycle program starts the simulator through the tests' support code, so tests are configured.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target soak_host camsim cycles >/dev/null
CAMSIM=$BUILD/tools/camsim/camsim
HOST=$BUILD/bench/soak_host
GSTSERVER=$ROOT/bench/soak_gst_server.py

[ -n "$OUT" ] || OUT=$(mktemp -d /tmp/kavro-soak.XXXXXX)
mkdir -p "$OUT/rec"
OUT=$(cd "$OUT" && pwd)
FAULTS=$OUT/faults.log
: >"$FAULTS"
RANDOM=$SEED

XVFB_PID=""
HOST_PID=""
declare -A SERVER_PID SERVER_PORT
cleanup() {
    local p
    for p in "$HOST_PID" "${SERVER_PID[camsim]:-}" "${SERVER_PID[gst]:-}" "$XVFB_PID"; do
        [ -n "$p" ] || continue
        kill -CONT "$p" 2>/dev/null || true
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
}
trap cleanup EXIT

now() { date +%s.%N; }

# ---- X server: the first free display from :90 on
for n in $(seq 90 120); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$OUT/xvfb.log" 2>&1 &
    XVFB_PID=$!
    sleep 1
    if kill -0 "$XVFB_PID" 2>/dev/null; then
        export DISPLAY=":$n"
        break
    fi
    XVFB_PID=""
done
[ -n "$XVFB_PID" ] || { echo "no free X display" >&2; exit 1; }

# ---- servers; a port of 0 picks one, a restart reuses it
start_server() {  # name port
    local name=$1 port=$2 out=$OUT/$1.out i
    if [ "$name" = camsim ]; then
        # The simulator's default picture (352x288, 25 fps, 512 kbit/s) and A-law sound.
        "$CAMSIM" --port "$port" >>"$out" 2>&1 &
    else
        /usr/bin/python3 "$GSTSERVER" "$port" 352x288 25 512 >>"$out" 2>&1 &
    fi
    SERVER_PID[$name]=$!
    [ "$port" != 0 ] && { SERVER_PORT[$name]=$port; return; }
    for i in $(seq 100); do
        if [ "$name" = camsim ]; then
            port=$(awk '/^PORT/ { print $2; exit }' "$out")
        else
            port=$(grep -m1 -E '^[0-9]+$' "$out" || true)
        fi
        [ -n "$port" ] && break
        sleep 0.2
    done
    [ -n "$port" ] || { echo "$name did not start" >&2; cat "$out" >&2; exit 1; }
    SERVER_PORT[$name]=$port
}
# A folder given with --out may hold an earlier run's output, whose port lines would be read first.
: >"$OUT/camsim.out"
: >"$OUT/gst.out"
start_server camsim 0
start_server gst 0
echo "== camsim on ${SERVER_PORT[camsim]}, GStreamer on ${SERVER_PORT[gst]}, DISPLAY=$DISPLAY, out $OUT"
{
    echo "clients=$CLIENTS duration=$DURATION fault_every=$FAULT_EVERY record_seconds=$RECORD_SECONDS seed=$SEED"
    echo "started=$(date -u '+%Y-%m-%d %H:%M:%S UTC') uptime=$(uptime)"
    echo "nproc=$(nproc) kernel=$(uname -r)"
    echo "malloc_env=$(env | grep '^MALLOC_' | sort | tr '\n' ' ' | sed 's/ $//')"
} >"$OUT/run.txt"

# ---- host
"$HOST" --camsim "127.0.0.1:${SERVER_PORT[camsim]}/1" --gst "127.0.0.1:${SERVER_PORT[gst]}/live" \
    --clients "$CLIENTS" --duration "$DURATION" --record-seconds "$RECORD_SECONDS" --out "$OUT" \
    >"$OUT/host.out" 2>"$OUT/host.err" &
HOST_PID=$!
START=$(date +%s)

# ---- faults: one per period until the last period of the run
fault() {  # kind server
    local kind=$1 name=$2 pid=${SERVER_PID[$2]} port=${SERVER_PORT[$2]} t0 t1 detail=""
    t0=$(now)
    case "$kind" in
        stream-stop)
            kill -STOP "$pid" || true; sleep 20; kill -CONT "$pid" || true ;;
        loss)
            kill -STOP "$pid" || true; sleep 5; kill -CONT "$pid" || true ;;
        restart)
            kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
            sleep 3
            start_server "$name" "$port" ;;
        reset)
            detail=$(ss -K -t -n state established "( sport = :$port )" 2>&1 | tail -n +2 | wc -l)
            detail="connections=$detail" ;;
    esac
    t1=$(now)
    echo "$t0 $t1 $kind $name $detail" >>"$FAULTS"
    echo "== $(date -u +%H:%M:%S) $kind on $name $detail"
}
# A server that ends on its own (GStreamer's RTSP server has aborted on an assertion of its own
# after a restart) is started again on its port at once, and the crash goes into the fault list
# like a fault of ours, so the outages it causes are counted and explained.
revive_servers() {
    local name t0
    for name in camsim gst; do
        kill -0 "${SERVER_PID[$name]}" 2>/dev/null && continue
        wait "${SERVER_PID[$name]}" 2>/dev/null || true
        t0=$(now)
        start_server "$name" "${SERVER_PORT[$name]}"
        echo "$t0 $(now) crash $name" >>"$FAULTS"
        echo "== $(date -u +%H:%M:%S) $name had ended on its own: started again"
    done
}
KINDS=(stream-stop restart reset loss)
NAMES=(camsim gst)
k=1
while :; do
    due=$((START + k * FAULT_EVERY))
    [ $((due + FAULT_EVERY)) -le $((START + DURATION)) ] || break
    while [ "$(date +%s)" -lt "$due" ]; do
        sleep 0.5
        revive_servers
    done
    kill -0 "$HOST_PID" 2>/dev/null || { echo "host ended early" >&2; break; }
    fault "${KINDS[RANDOM % 4]}" "${NAMES[RANDOM % 2]}"
    k=$((k + 1))
done
rc=0
wait "$HOST_PID" || rc=$?
HOST_PID=""
echo "== host ended with $rc: $(cat "$OUT/host.out")"
{
    echo "host_exit=$rc"
    echo "ended=$(date -u '+%Y-%m-%d %H:%M:%S UTC') uptime=$(uptime)"
} >>"$OUT/run.txt"

# ---- every recording through the replay functions
"$HOST" --replay-check "$OUT/recordings.txt" >"$OUT/replay.txt" 2>"$OUT/replay.err" || true
tail -1 "$OUT/replay.txt"

# ---- start/stop cycles; the program exits 1 when descriptors or threads did not come back
if [ "$CYCLES" -gt 0 ]; then
    echo "== $(date -u +%H:%M:%S) $CYCLES start/stop cycles"
    crc=0
    "$BUILD/bench/cycles" --cycles "$CYCLES" --seed "$SEED" >"$OUT/cycles.txt" 2>&1 || crc=$?
    echo "cycles_exit=$crc" >>"$OUT/cycles.txt"
    tail -3 "$OUT/cycles.txt"
fi

# ---- figures, plot, results
SUFFIX=${LABEL:+-$LABEL}
/usr/bin/python3 "$ROOT/bench/soak_report.py" "$OUT" "$LABEL" >"$OUT/report.md"
gnuplot "$OUT/plot.gp"
cat "$OUT/report.md"
if [ "$WRITE_RESULTS" = 1 ]; then
    cp "$OUT/soak$SUFFIX.png" "$ROOT/bench/soak$SUFFIX.png"
    cp "$OUT/reconnects.tsv" "$ROOT/bench/soak$SUFFIX-reconnects.tsv"
    /usr/bin/python3 - "$RESULTS" "$OUT/report.md" "$LABEL" <<'EOF'
import sys
results, report, label = sys.argv[1], open(sys.argv[2]).read(), sys.argv[3]
text = open(results).read() if __import__('os').path.exists(results) else ''
opening, closing = ('<!-- soak %s -->' % label, '<!-- /soak %s -->' % label) if label else ('<!-- soak -->', '<!-- /soak -->')
block = opening + '\n' + report.rstrip('\n') + '\n' + closing + '\n'
if opening in text and closing in text:
    head, rest = text.split(opening, 1)
    tail = rest.split(closing, 1)[1].lstrip('\n')
    text = head + block + ('\n' + tail if tail else '')
else:
    text = text.rstrip('\n') + '\n\n' + block
open(results, 'w').write(text)
EOF
    echo "written to $RESULTS, bench/soak$SUFFIX.png and bench/soak$SUFFIX-reconnects.tsv"
fi
