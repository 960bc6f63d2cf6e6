#!/usr/bin/env bash
# Load benchmark: builds a Release tree in build/bench, runs every scenario
# against the service with the stand-in engine and, for /CheckRun, against a
# minimal server of the same HTTP library (alternating), then prints one
# table. Loopback only; every process it starts is stopped on exit.
#
#   bench/run.sh
#
# BENCH_SECONDS (default 3) sets the length of most runs; each /CheckRun run
# takes two thirds of it, the full-queue run always 5 s. BENCH_SERVICE_ENV
# (e.g. MALLOC_MMAP_THRESHOLD_=4194304) is put in the service's environment.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bench="$root/bench"
build="$root/build/bench"
secs="${BENCH_SECONDS:-3}"
checkrun_secs="$(awk -v s="$secs" 'BEGIN { v = s * 2 / 3; print (v < 1 ? 1 : int(v + 0.5)) }')"
jobs="$(nproc)"

tmp="$(mktemp -d /tmp/tavrix-bench.XXXXXX)"
running=()

say() { echo "bench: $*" >&2; }
die() {
    say "$*"
    exit 1
}

forget() {
    local pid keep=()
    for pid in "${running[@]}"; do
        [[ "$pid" == "$1" ]] || keep+=("$pid")
    done
    running=("${keep[@]}")
}

cleanup() {
    local pid
    for pid in "${running[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${running[@]}"; do
        for _ in $(seq 30); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

command -v wrk >/dev/null || die "wrk is missing (apt-get install wrk)"

say "building the Release tree in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >"$tmp/cmake.log" 2>&1 ||
    die "cmake failed: $(tail -20 "$tmp/cmake.log")"
cmake --build "$build" -j"$jobs" --target Tavrix2Server minimal_server engine_time \
    >>"$tmp/cmake.log" 2>&1 || die "build failed: $(tail -20 "$tmp/cmake.log")"
service_bin="$build/Tavrix2Server"
minimal_bin="$build/bench/minimal_server"
engine_time_bin="$build/bench/engine_time"

# --- inputs -----------------------------------------------------------------

# A real 1024-byte PNG (16x16 RGB of random pixels, padded with a text chunk)
# that the stand-in decodes; large images are random bytes, which it refuses
# with code 11 after reading them whole.
python3 - "$tmp/image-1k.png" <<'EOF'
import os, struct, sys, zlib
def chunk(kind, data):
    crc = zlib.crc32(kind + data) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)
w = h = 16
rows = b"".join(b"\x00" + os.urandom(w * 3) for _ in range(h))
head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
tail = chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
pad = 1024 - len(head) - len(tail) - 12 - len(b"Comment\x00")
png = head + chunk(b"tEXt", b"Comment\x00" + b"x" * pad) + tail
assert len(png) == 1024
open(sys.argv[1], "wb").write(png)
EOF
for mib in 1 10 50; do
    head -c $((mib * 1048576)) /dev/urandom >"$tmp/image-${mib}m.bin"
done

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until the process answers /CheckRun and is the only one listening on
# the port (the library binds with SO_REUSEPORT, so a stranger would share it).
wait_ready() {
    local pid="$1" port="$2" name="$3"
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || die "$name exited at start: $(cat "$tmp/$name.log")"
        if [[ "$(curl -s -m 1 -d '' "http://127.0.0.1:$port/CheckRun" || true)" == OK ]]; then
            local listeners
            listeners="$(ss -ltnpH "sport = :$port")"
            [[ "$(wc -l <<<"$listeners")" -eq 1 && "$listeners" == *"pid=$pid,"* ]] ||
                die "port $port is shared with another process: $listeners"
            return 0
        fi
        sleep 0.1
    done
    die "$name did not answer on port $port"
}

# Starts the service with the stand-in engine; sets svc_pid and svc_port.
start_service() {
    local name="$1" engine_ms="$2" max_queue="$3"
    svc_port="$(free_port)"
    printf '{ "simulatedMsPerImage": %s }\n' "$engine_ms" >"$tmp/$name-engine.json"
    cat >"$tmp/$name.json" <<EOF
{
    "versionTXS": 1,
    "maxImagesInQueue": $max_queue,
    "gpuObjects": 1,
    "pathToConfigForLibrary": "$tmp/$name-engine.json",
    "plateTemplates": [],
    "port": $svc_port,
    "mode": 0
}
EOF
    # shellcheck disable=SC2086 # several VAR=value words
    env ${BENCH_SERVICE_ENV:-} "$service_bin" "$tmp/$name.json" >"$tmp/$name.log" 2>&1 &
    svc_pid=$!
    running+=("$svc_pid")
    wait_ready "$svc_pid" "$svc_port" "$name"
}

stop_service() {
    local pid="$1" port="$2" status=0
    curl -s -m 5 -d '' "http://127.0.0.1:$port/StopServer" >/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null && say "service $pid did not stop on /StopServer; killed"
    wait "$pid" || status=$?
    forget "$pid"
    [[ "$status" -eq 0 ]] || say "service $pid exited with status $status"
}

# --- results ----------------------------------------------------------------

declare -A R

# wrk_run LABEL THREADS CONNECTIONS SECONDS SCRIPT URL [FILE]: one wrk run; its
# figures land in R[LABEL.key].
wrk_run() {
    local label="$1" threads="$2" conns="$3" seconds="$4" script="$5" url="$6" file="${7:-}"
    local out="$tmp/wrk-$label.txt"
    local args=(-t"$threads" -c"$conns" -d"${seconds}s" --timeout 30s -s "$bench/$script" "$url")
    [[ -z "$file" ]] || args+=(-- "$file")
    say "wrk $label: ${args[*]}"
    wrk "${args[@]}" >"$out" 2>&1 || die "wrk failed: $(cat "$out")"
    local line kv
    line="$(sed -n 's/^RESULT //p' "$out")"
    [[ -n "$line" ]] || die "no result from wrk: $(cat "$out")"
    for kv in $line; do
        R[$label.${kv%%=*}]="${kv#*=}"
    done
    R[$label.rate]="$(awk -v n="${R[$label.requests]}" -v s="${R[$label.seconds]}" \
        'BEGIN { printf "%.0f", n / s }')"
    R[$label.transport]=$((${R[$label.connect]} + ${R[$label.read]} + ${R[$label.write]} + ${R[$label.timeout]}))
    say "  ${R[$label.rate]} requests/s, p50 ${R[$label.p50_ms]} ms, p99 ${R[$label.p99_ms]} ms"
}

calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
# verdict EXPR: "met" when the awk condition holds.
verdict() { awk "BEGIN { print (($1) ? \"met\" : \"MISSED\") }"; }

load_before="$(uptime)"

# --- /CheckRun against both servers, and the 1-connection image latency -----

# Host-wide count of handshakes dropped because a listen queue was full.
listen_overflows() {
    awk 'NR == 1 { for (i = 1; i <= NF; i++) h[i] = $i }
         NR == 2 { for (i = 1; i <= NF; i++) if (h[i] == "ListenOverflows") print $i }' \
        /proc/net/netstat
}
median() { tr ' ' '\n' <<<"$*" | sort -g | awk '{ v[NR] = $1 } END {
    printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

start_service checkrun 0 100
# Two minimal servers: the second one is a control, whose ratio to the first
# shows how far two identical servers drift apart on this machine.
declare -A port_of=([svc]="$svc_port") pid_of=()
for s in min ctl; do
    port_of[$s]="$(free_port)"
    "$minimal_bin" "${port_of[$s]}" >"$tmp/$s.log" 2>&1 &
    pid_of[$s]=$!
    running+=("${pid_of[$s]}")
    wait_ready "${pid_of[$s]}" "${port_of[$s]}" "$s"
done

# Under the machine's other load and the stalled handshakes of reconnect churn
# single runs vary by 10-30 %, so the servers take turns in short rounds and
# each figure is the median of a server's rounds.
declare -A rounds=([1]=2 [8]=4 [64]=6)
for c in 1 8 64; do
    t=$((c < 4 ? c : 4))
    for ((i = 1; i <= rounds[$c]; i++)); do
        # Rotating order, so that a drift in the machine's load hits all alike.
        case $((i % 3)) in
            1) order=(svc min ctl) ;;
            2) order=(min ctl svc) ;;
            0) order=(ctl svc min) ;;
        esac
        for s in "${order[@]}"; do
            before="$(listen_overflows)"
            wrk_run "$s$c.$i" "$t" "$c" "$checkrun_secs" checkrun.lua \
                "http://127.0.0.1:${port_of[$s]}/CheckRun"
            R[$s$c.$i.drops]=$(($(listen_overflows) - before))
        done
    done
    for s in svc min ctl; do
        for k in rate p50_ms p99_ms max_ms; do
            values=()
            for ((i = 1; i <= rounds[$c]; i++)); do
                values+=("${R[$s$c.$i.$k]}")
            done
            R[$s$c.$k]="$(median "${values[@]}")"
            R[$s$c.$k.all]="${values[*]}"
        done
        R[$s$c.transport]=0 R[$s$c.http_errors]=0 R[$s$c.drops]=0
        for ((i = 1; i <= rounds[$c]; i++)); do
            for k in transport http_errors drops; do
                R[$s$c.$k]=$((${R[$s$c.$k]} + ${R[$s$c.$i.$k]}))
            done
        done
    done
done

wrk_run img1 1 1 "$secs" multipart.lua "http://127.0.0.1:$svc_port/ImageInference" "$tmp/image-1k.png"

for s in min ctl; do
    kill -TERM "${pid_of[$s]}"
    wait "${pid_of[$s]}" || say "minimal server $s exited with status $?"
    forget "${pid_of[$s]}"
done
stop_service "$svc_pid" "$svc_port"

# The stand-in's own time per image (2 ms simulated) and a 1 ms sleep.
printf '{ "simulatedMsPerImage": 2 }\n' >"$tmp/probe-engine.json"
probe="$("$engine_time_bin" "$tmp/probe-engine.json" "$tmp/image-1k.png" 300)"
engine_ms="$(sed -n 's/.*engine_ms_per_image=\([0-9.]*\).*/\1/p' <<<"$probe")"
sleep_ms="$(sed -n 's/.*sleep_1ms_ms=\([0-9.]*\).*/\1/p' <<<"$probe")"
bound="$(calc "1000 / $engine_ms" 1)"

# --- 2 ms images: throughput against the one-engine bound --------------------

start_service slow 2 100
for c in 8 64; do
    wrk_run "slow$c" $((c < 4 ? c : 4)) "$c" "$secs" multipart.lua \
        "http://127.0.0.1:$svc_port/ImageInference" "$tmp/image-1k.png"
done
stop_service "$svc_pid" "$svc_port"

# --- large images from 4 clients: time per image and peak memory ------------

vm_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }
for mib in 1 10 50; do
    start_service "large$mib" 0 100
    R[large$mib.base_kib]="$(vm_kib "$svc_pid" VmHWM)"
    wrk_run "large$mib" 4 4 "$secs" multipart.lua "http://127.0.0.1:$svc_port/ImageInference" \
        "$tmp/image-${mib}m.bin"
    R[large$mib.hwm_kib]="$(vm_kib "$svc_pid" VmHWM)"
    stop_service "$svc_pid" "$svc_port"
done

# --- a queue of 4 under 64 connections --------------------------------------

start_service full 2 4
wrk_run full 4 64 5 multipart.lua "http://127.0.0.1:$svc_port/ImageInference" "$tmp/image-1k.png"
stop_service "$svc_pid" "$svc_port"

load_after="$(uptime)"

# --- the table ----------------------------------------------------------------

row() { printf '%-38s %-26s %12s %12s %6s  %-17s %s\n' "$@"; }
non200() {
    awk -v codes="$1" 'BEGIN { n = 0; k = split(codes, a, ","); for (i = 1; i <= k; i++) {
        split(a[i], p, ":"); if (p[1] != "200" && p[1] != "-") n += p[2] } print n }'
}
range() { tr ' ' '\n' <<<"$1" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 }
    END { printf "%.0f-%.0f", lo, hi }'; }
all_zero() { verdict "\"$1\" ~ /^0:[0-9]+$/"; }

echo
echo "Tavrix2Server load benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'): one machine's figures"
echo "  $(nproc) hardware threads, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), Linux $(uname -r)"
echo "  $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), loopback; runs of ${secs} s, /CheckRun ${checkrun_secs} s per round" \
    "(rounds per server: 1 conn ${rounds[1]}, 8 conn ${rounds[8]}, 64 conn ${rounds[64]}; medians; servers take turns), full queue 5 s"
echo "  load before:${load_before##*load}"
echo "  load after: ${load_after##*load}"
[[ -z "${BENCH_SERVICE_ENV:-}" ]] || echo "  service environment: $BENCH_SERVICE_ENV"
echo "  stand-in at 2 ms measured alone: ${engine_ms} ms per image, so one engine bounds at ${bound} images/s"
echo "  a 1 ms sleep (the poll of submit-and-wait) lasts ${sleep_ms} ms"
echo
row "Scenario" "Figure" "Service" "Minimal" "Ratio" "Target" "Result"
row "--------" "------" "-------" "-------" "-----" "------" "------"
for c in 1 8 64; do
    ratio="$(calc "${R[svc$c.rate]} / ${R[min$c.rate]}" 3)"
    if [[ $c -eq 1 ]]; then
        rt="-" rv="-" pt="< 0.2 ms" pv="$(verdict "${R[svc1.p50_ms]} < 0.2")"
    else
        rt=">= 0.95" rv="$(verdict "$ratio >= 0.95")" pt="-" pv="-"
    fi
    row "/CheckRun, $c conn" "requests/s" "$(calc "${R[svc$c.rate]}" 0)" \
        "$(calc "${R[min$c.rate]}" 0)" "$ratio" "$rt" "$rv"
    row "" "requests/s, rounds' range" "$(range "${R[svc$c.rate.all]}")" \
        "$(range "${R[min$c.rate.all]}")" "" "-" "-"
    row "" "control: 2nd minimal" "" "$(calc "${R[ctl$c.rate]}" 0)" \
        "$(calc "${R[ctl$c.rate]} / ${R[min$c.rate]}" 3)" "-" "-"
    row "" "p50 ms" "$(calc "${R[svc$c.p50_ms]}" 3)" "$(calc "${R[min$c.p50_ms]}" 3)" \
        "$(calc "${R[svc$c.p50_ms]} / ${R[min$c.p50_ms]}")" "$pt" "$pv"
    row "" "p99 ms" "$(calc "${R[svc$c.p99_ms]}" 3)" "$(calc "${R[min$c.p99_ms]}" 3)" \
        "$(calc "${R[svc$c.p99_ms]} / ${R[min$c.p99_ms]}")" "-" "-"
    row "" "max ms" "$(calc "${R[svc$c.max_ms]}" 1)" "$(calc "${R[min$c.max_ms]}" 1)" "" "-" "-"
    row "" "listen queue overflows" "${R[svc$c.drops]}" "${R[min$c.drops]}" "" "-" "-"
    row "" "transport/HTTP errors" "${R[svc$c.transport]}/${R[svc$c.http_errors]}" \
        "${R[min$c.transport]}/${R[min$c.http_errors]}" "" "0/0" \
        "$(verdict "${R[svc$c.transport]} + ${R[svc$c.http_errors]} == 0")"
done

floor="$(calc "$sleep_ms + ${R[svc1.p50_ms]}" 3)"
row "/ImageInference 1 KiB PNG, 0 ms, 1 conn" "p50 ms" "$(calc "${R[img1.p50_ms]}" 3)" "" "" \
    "<= 1.25" "$(verdict "${R[img1.p50_ms]} <= 1.25")"
row "" "p99 ms" "$(calc "${R[img1.p99_ms]}" 3)" "" "" "-" "-"
row "" "floor: 1 ms sleep + HTTP" "$floor" "" "" "-" "-"
row "" "answered in under 1 ms" "${R[img1.under_1ms_pct]} %" "" "" "-" "-"
row "" "images/s" "${R[img1.rate]}" "" "" "-" "-"
row "" "answers by JSON status" "${R[img1.json]}" "" "" "all 0" "$(all_zero "${R[img1.json]}")"

for c in 8 64; do
    share="$(calc "${R[slow$c.rate]} / $bound" 3)"
    row "/ImageInference 1 KiB PNG, 2 ms, $c conn" "images/s" "${R[slow$c.rate]}" "" "" \
        ">= 0.97 x $bound" "$(verdict "$share >= 0.97")"
    row "" "share of the bound" "$share" "" "" "-" "-"
    row "" "p50 ms" "$(calc "${R[slow$c.p50_ms]}" 3)" "" "" "-" "-"
    row "" "p99 ms" "$(calc "${R[slow$c.p99_ms]}" 3)" "" "" "-" "-"
    row "" "answers by JSON status" "${R[slow$c.json]}" "" "" "all 0" \
        "$(all_zero "${R[slow$c.json]}")"
done

for mib in 1 10 50; do
    hwm_mib="$(calc "${R[large$mib.hwm_kib]} / 1024" 1)"
    ratio="$(calc "${R[large$mib.hwm_kib]} / 1024 / ($mib * 4)")"
    above="$(calc "(${R[large$mib.hwm_kib]} - ${R[large$mib.base_kib]}) / 1024 / ($mib * 4)")"
    row "$mib MiB of random bytes, 4 clients" "ms per image (mean)" \
        "$(calc "${R[large$mib.mean_ms]}" 2)" "" "" "-" "-"
    row "" "images/s" "$(calc "${R[large$mib.requests]} / ${R[large$mib.seconds]}" 1)" "" "" "-" "-"
    row "" "VmHWM MiB (at start)" "$hwm_mib ($(calc "${R[large$mib.base_kib]} / 1024" 1))" \
        "" "" "-" "-"
    row "" "VmHWM / (image x 4)" "$ratio" "" "" "<= 2.5" "$(verdict "$ratio <= 2.5")"
    row "" "(VmHWM - start) / (img x 4)" "$above" "" "" "-" "-"
    row "" "answers: HTTP, JSON status" "${R[large$mib.codes]} ${R[large$mib.json]}" "" "" "-" "-"
done

bad="$(non200 "${R[full.codes]}")"
row "maxImagesInQueue 4, 2 ms, 64 conn" "answers by HTTP status" "${R[full.codes]}" "" "" "-" "-"
row "" "answers by JSON status" "${R[full.json]}" "" "" "-" "-"
row "" "transport errors" "${R[full.transport]}" "" "" "0" "$(verdict "${R[full.transport]} == 0")"
row "" "non-200 answers" "$bad" "" "" "0" "$(verdict "$bad == 0")"
