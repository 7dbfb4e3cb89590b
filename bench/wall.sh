#!/usr/bin/env bash
# The window wall under Xvfb: kavro, GStreamer (videoscale ! ximagesink) and mpv (--vo=x11) in the
# same run, each showing the same camera simulator streams in windows of the same sizes. Per case
# and program: CPU of the program's processes plus the X server's, per stream and second; the
# pictures that reach each window, read back from the window (the simulator draws each picture's
# index as a bar code, wall_bench watch polls it from the screen), with DAMAGE reports counted
# beside them; and the latency from a picture's last RTP packet leaving the simulator (its send
# log) to the picture's first sighting in the window.
#
#   bench/wall.sh [--duration SEC] [--warmup SEC] [--repeats N] [--cases "4 9 16 fhd lat1 lat16"]
#
# Cases 4, 9, 16: that many 720p windows of 960x540, 640x360, 480x270; fhd: one 1080p window of
# 1920x1080; all polled every 20 ms. lat1 (one 720p window of 960x540) and lat16 (as 16) are
# polled every 10 ms for finer latency; their CPU figures carry more polling cost.
#
# Environment: BUILD_DIR (default build-bench), KEEP_WATCH (a path prefix: keep each run's
# per-window read-back report as PREFIX.PROGRAM.CASE.repN).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
DURATION=20
WARMUP=8
REPEATS=2
CASES="4 9 16 fhd lat1 lat16"
while [ $# -gt 0 ]; do
    case "$1" in
        --duration) DURATION=$2; shift 2 ;;
        --warmup) WARMUP=$2; shift 2 ;;
        --repeats) REPEATS=$2; shift 2 ;;
        --cases) CASES=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done

if [ -z "${BUILD_DIR:-}" ] || [ ! -x "$BUILD/bench/wall_bench" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_BUILD_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j2 --target wall_bench camsim >/dev/null
fi
CAMSIM=$BUILD/tools/camsim/camsim
WALL=$BUILD/bench/wall_bench

WORK=$(mktemp -d /tmp/kavro-wall.XXXXXX)
CHILDREN=()
cleanup() {
    local p
    for p in "${CHILDREN[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${CHILDREN[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

TICK=$(getconf CLK_TCK)
proc_cpu() { awk -v t="$TICK" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat" 2>/dev/null || echo 0; }
now() { date +%s.%N; }
load() { cut -d' ' -f1 /proc/loadavg; }

# A private X server of 1920x1080x24 (MIT-SHM and DAMAGE are on by default).
DNUM=$((90 + RANDOM % 100))
Xvfb ":$DNUM" -screen 0 1920x1080x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XPID=$!
CHILDREN+=("$XPID")
export DISPLAY=":$DNUM"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
export HOME=$WORK  # mpv's and GStreamer's caches and configs stay here

start_camsim() {  # name size bitrate
    "$CAMSIM" --port 0 --size "$2" --fps 25 --bitrate "$3" --video h264 --audio none --barcode \
        --send-log "$WORK/send-$1.log" >"$WORK/camsim-$1.out" 2>&1 &
    CHILDREN+=($!)
    local i
    for i in $(seq 600); do grep -q '^PORT' "$WORK/camsim-$1.out" 2>/dev/null && break; sleep 0.2; done
    eval "PORT_$1=$(awk '/^PORT/ { print $2 }' "$WORK/camsim-$1.out")"
}
start_camsim hd 1280x720 2048
start_camsim fhd 1920x1080 4096

# case -> count, window size, stream, read-back interval (ms)
case_count() {
    case "$1" in fhd | lat1) echo 1 ;; lat16) echo 16 ;; *) echo "$1" ;; esac
}
case_size() {
    case "$1" in 4 | lat1) echo 960x540 ;; 9) echo 640x360 ;; 16 | lat16) echo 480x270 ;; fhd) echo 1920x1080 ;; esac
}
case_stream() { [ "$1" = fhd ] && echo fhd || echo hd; }
case_interval() { case "$1" in lat*) echo 10 ;; *) echo 20 ;; esac; }

# One run: prints the columns after "rep" of the header below.
run() {  # program case
    local prog=$1 c=$2 n size stream port w h pids=() i
    n=$(case_count "$c"); size=$(case_size "$c"); stream=$(case_stream "$c")
    port=$(eval echo "\$PORT_$stream")
    w=${size%x*}; h=${size#*x}
    local url="rtsp://127.0.0.1:$port/1" total=$((WARMUP + DURATION + 5)) l
    l=$(load)
    # From the programs' start: a picture seen late in the window was sent before the window.
    : >"$WORK/send-$stream.log"  # opened for appending: the simulator goes on at the new end
    case "$prog" in
        kavro)
            "$WALL" host "127.0.0.1:$port/1" "$n" "$size" "$total" udp >/dev/null 2>&1 &
            pids+=($!) ;;
        gst)
            for i in $(seq 0 $((n - 1))); do
                gst-launch-1.0 -q rtspsrc location="$url" protocols=udp latency=0 ! rtph264depay ! \
                    avdec_h264 max-threads=1 ! videoscale ! "video/x-raw,width=$w,height=$h" ! videoconvert ! \
                    ximagesink sync=false >/dev/null 2>&1 &
                pids+=($!)
            done ;;
        mpv)
            local cols=$((1920 / w))
            for i in $(seq 0 $((n - 1))); do
                mpv --no-config --really-quiet --vo=x11 --no-audio --hwdec=no --vd-lavc-threads=1 \
                    --rtsp-transport=udp --profile=low-latency --no-border --no-osc --keepaspect=no \
                    --geometry="${w}x${h}+$(((i % cols) * w))+$(((i / cols) * h))" "$url" >/dev/null 2>&1 &
                pids+=($!)
            done ;;
    esac
    CHILDREN+=("${pids[@]}")
    # Players open their windows when the stream has started, late on a busy machine: wait for
    # all of them (up to 30 s beyond the warm-up) before putting them in a grid.
    sleep "$((WARMUP / 2))"
    if [ "$prog" != kavro ]; then
        local placed=0 waited=0
        while :; do
            placed=$("$WALL" arrange "$size" 2>/dev/null | awk '/^ARRANGED/ { print $2 }') || placed=0
            [ "${placed:-0}" -ge "$n" ] || [ "$waited" -ge $((WARMUP / 2 + 30)) ] && break
            sleep 1; waited=$((waited + 1))
        done
    fi
    sleep "$((WARMUP - WARMUP / 2))"
    local c0 x0 t0 c1 x1 t1 p
    c0=0; for p in "${pids[@]}"; do c0=$(awk -v a="$c0" -v b="$(proc_cpu "$p")" 'BEGIN { print a + b }'); done
    x0=$(proc_cpu "$XPID"); t0=$(now)
    "$WALL" watch "$DURATION" "$size" "$(case_interval "$c")" "$WORK/send-$stream.log" >"$WORK/watch.txt" \
        2>/dev/null || true
    c1=0; for p in "${pids[@]}"; do c1=$(awk -v a="$c1" -v b="$(proc_cpu "$p")" 'BEGIN { print a + b }'); done
    x1=$(proc_cpu "$XPID"); t1=$(now)
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    sleep 1
    if [ -n "${KEEP_WATCH:-}" ]; then cp "$WORK/watch.txt" "$KEEP_WATCH.$prog.$c.rep$rep" || true; fi
    local fmin fmed dmed got
    got=$(grep -c '^WINDOW' "$WORK/watch.txt" || true)
    fmin=$(sed -n 's/^WINDOW.* fps=\([^ ]*\).*/\1/p' "$WORK/watch.txt" | sort -g | head -1)
    fmed=$(sed -n 's/^WINDOW.* fps=\([^ ]*\).*/\1/p' "$WORK/watch.txt" | median)
    dmed=$(sed -n 's/^WINDOW.* damage_fps=\([^ ]*\).*/\1/p' "$WORK/watch.txt" | median)
    awk -v c0="$c0" -v c1="$c1" -v x0="$x0" -v x1="$x1" -v a="$t0" -v b="$t1" -v n="$n" -v fmin="${fmin:-0}" \
        -v fmed="$fmed" -v dmed="$dmed" -v got="$got" -v l="$l" '
        /^ALL/ { for (i = 2; i <= NF; ++i) { split($i, kv, "="); all[kv[1]] = kv[2] } }
        END {
            w = b - a
            bad = all["samples"] > 0 ? 100 * all["undecodable"] / all["samples"] : 100
            printf "%.4f %.4f %.4f %.2f %.2f %.2f %d/%d %.1f %.1f %.1f %.1f %.1f %d %d %.1f %s\n",
                (c1 - c0 + x1 - x0) / w / n, (c1 - c0) / w / n, (x1 - x0) / w / n, fmin, fmed, dmed, got, n, bad,
                all["p50"], all["p95"], all["p99"], all["max"], all["lat_n"], all["unmatched"], all["round_ms"], l
        }' "$WORK/watch.txt"
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "# wall: duration ${DURATION} s, warm-up ${WARMUP} s, ${REPEATS} repeats, load1 $(load) at start"
echo "# pictures are read back from the windows (the bar code, wall_bench watch) every 20 ms, every 10 ms in"
echo "# the lat cases: the reading costs the X server CPU, the same for every program (in cpu_xserver)."
echo "# latency: from the picture's last RTP packet handed to the simulator's socket to the first read-back"
echo "# showing it, over all windows; late by up to one read-back interval (half on average) by its nature."
echo "# columns: case program rep cpu_total_per_stream cpu_program cpu_xserver fps_min fps_median"
echo "#   damage_fps_median windows_read/expected undecodable_pct lat_p50_ms lat_p95_ms lat_p99_ms lat_max_ms"
echo "#   lat_n lat_unmatched readback_round_ms load1"
echo "# a latency near or beyond the loop of 8000 ms cannot be told from a shorter one (aliased)."
for rep in $(seq "$REPEATS"); do
    # Programs in turn, the order rotated each repeat.
    progs="kavro gst mpv"
    [ $((rep % 3)) = 2 ] && progs="gst mpv kavro"
    [ $((rep % 3)) = 0 ] && progs="mpv kavro gst"
    for c in $CASES; do
        for prog in $progs; do
            echo "wall $c $prog rep=$rep $(run "$prog" "$c")"
        done
    done
done
