#!/usr/bin/env bash
# Speed and memory of korvel against the strongest baselines on this machine, measured side by
# side in one run: absolute times drift on a shared machine, the ratios are what count.
#
# Usage: bench/run.sh [micro] [cycle] [load] [memory] [connections] [storage] [client] [tls]
#                    [database] [drops] [floor] [threads] [bundle] [ab] [budget]
#        (no argument: all)
#   micro   cipher, base64 and payload JSON against bare AES-256-GCM and memcpy
#   cycle   korvel send + get against curl upload + download of the same sealed bytes
#   load    wrk against korvel's upload and download and against nginx's static GET
#   memory  server RSS with 5,000 idle connections and during 8 concurrent 5 MiB uploads
#   connections server RSS per stalled upload, stalled download and idle TLS connection (400
#           each), with 9,500 bare TLS connections, and what is given back after 2,000 TLS
#           connections close
#   storage server RSS while streaming 5 MiB and 256 MiB bodies; 1 KiB uploads and downloads
#           against a baseline binary, on tmpfs and on the disk, with and without flushes; a
#           bystander's latency while the disk is slow; downloads against nginx, and of drops
#           already on disk
#   client  korvel send + get of a 1 GiB file (chunked) and a 5 MiB file (sealed text) against
#           curl moving the same sealed bytes; peak RSS of send, get and the server
#   tls     1 KiB uploads and downloads over TLS against nginx's static GET over TLS, both with
#           the same certificate
#   database 1 KiB uploads and downloads at 16 connections against a private PostgreSQL on this
#           machine, as a ratio to the directory store (both durable), one server and three
#   drops   server RSS at start and its peak through one sweep with 1,000,000 drops of 1 KiB in
#           the storage directory, with 1,000,000 empty drops, and with none (on tmpfs when it
#           has room), all of them expired
#   floor   durable 1 KiB uploads at 1, 16 and 128 connections on the disk under the working
#           tree, as a ratio to the floor: 16 threads writing, flushing and renaming 1 KiB files
#           and flushing the directory on the same disk
#   threads threads the server makes per minute under a steady load on tmpfs (uploads, then
#           downloads, 16 connections), and with every storage call stuck for 10 s under 64
#           uploading clients: its peak thread count and how long /healthz takes meanwhile and
#           once the stall ends
#   ab      the storage scenario's first A/B case only: 1 KiB uploads and downloads on tmpfs
#           without flushes against the baseline binary
#   budget  where the CPU time of a 1 KiB request goes: the server and wrk per request at /healthz
#           and for uploads and downloads, the storage calls alone (plain and chained through
#           io_uring), and from those the most requests per second a request can reach
#   bundle  korvel send + get of a 1 GiB folder of 1,000 files against tar -c | curl upload and
#           curl download | tar -x of the same folder through the same server; peak RSS of send
#           and get
# Environment: BENCH_REPS (default 5) runs per case for micro and cycle, BENCH_LOAD_REPS
# (default 3) per load and storage case, BENCH_SECONDS (default 4) per wrk run, BENCH_CLIENT_REPS
# (default 3) runs of the 1 GiB client case and of the bundle scenario. BENCH_DROPS (default 1000000) drops for drops.
# BENCH_KORVEL: the korvel binary to measure instead of the release preset's.
# BENCH_DISK_DIR (floor): where on the disk to write, default a temp dir under build/.
# BENCH_BASELINE_REF (storage): the commit whose korvel the A/B rows compare against, built in
# a temporary git worktree; default the merge-base of HEAD with main, or HEAD~1 when HEAD is on
# main already. The A/B rows compare the working tree's build against it. BENCH_BASELINE_BIN:
# a korvel built already to compare against instead (BENCH_BASELINE_REF then only names it).
# Needs what `scripts/setup.sh --bench` installs. Everything listens on 127.0.0.1 (korvel's
# server on all addresses, as it always does, but only loopback is used), in a temp dir that
# is removed at the end, together with every process the script started.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
reps=${BENCH_REPS:-5}
load_reps=${BENCH_LOAD_REPS:-3}
seconds=${BENCH_SECONDS:-4}
scenarios=("$@")
[[ ${#scenarios[@]} -gt 0 ]] ||
  scenarios=(micro cycle load memory connections storage client tls database drops floor threads
    bundle)

die() { echo "bench: $*" >&2; exit 1; }

for tool in curl wrk nginx openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/setup.sh --bench"
done

echo "Building the release and bench presets..." >&2
(cd "$root" && cmake --preset release >/dev/null && cmake --preset bench >/dev/null &&
  cmake --build --preset release --target korvel -j "$(nproc)" >/dev/null &&
  cmake --build --preset bench --target korvel_micro_bench korvel_bench_tool korvel_slow_storage \
    korvel_durable_floor korvel_thread_watch korvel_storage_calls -j "$(nproc)" >/dev/null) || die "build failed"
korvel=${BENCH_KORVEL:-$root/build/release/korvel}
micro_bench=$root/build/bench/bench/korvel_micro_bench
helper=$root/build/bench/bench/korvel_bench_tool
slow_storage=$root/build/bench/bench/libkorvel_slow_storage.so
durable_floor=$root/build/bench/bench/korvel_durable_floor
thread_watch=$root/build/bench/bench/korvel_thread_watch

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-bench.XXXXXX")
started=()
shm=""           # a temp dir on tmpfs, made by use_shm
disk=""          # a temp dir on the disk, made by the floor scenario
pg_data=""       # the private PostgreSQL's data directory, made by the database scenario
baseline_tree="" # the baseline's git worktree, made by the storage scenario
cleanup() {
  local pid
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
    { wait "$pid"; } 2>/dev/null || true
  done
  [[ -z $baseline_tree ]] || git -C "$root" worktree remove --force "$baseline_tree" || true
  [[ -z $shm ]] || rm -rf "$shm"
  [[ -z $disk ]] || rm -rf "$disk"
  [[ -z $pg_data ]] || pg_as_owner "$pg_bin/pg_ctl" -D "$pg_data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- small helpers ---------------------------------------------------------------------------

# The median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) { print "nan"; exit }
  print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ms() { awk -v us="$1" 'BEGIN { printf "%.1f ms", us / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.2fx" : "-"), a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

status_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
rss_kib() { status_kib "$1" VmRSS; }
peak_kib() { status_kib "$1" VmHWM; }
# The peak RSS in KiB that `/usr/bin/time -v` wrote to file $1.
maxrss() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }

# RSS of a process and its children (nginx's master and workers).
tree_rss_kib() {
  local total pid
  total=$(rss_kib "$1")
  while read -r pid; do
    total=$((total + $(rss_kib "$pid" || echo 0)))
  done < <(grep -l "^PPid:[[:space:]]*$1\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3)
  echo "$total"
}

stop() {
  kill "$1" 2>/dev/null || true
  { wait "$1"; } 2>/dev/null || true
  local kept=() pid
  for pid in "${started[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  started=("${kept[@]}")
}

# start_korvel NAME MAX_FILE_SIZE [STORE [JSON [BINARY]]]: a korvel server in $work/NAME that keeps
# its drops in STORE (default: uploads, in that directory), with JSON (',"key":value,...') added
# to its config, running BINARY (default: this tree's); sets kv_pid, kv_url, kv_store. Variables
# set for the call (LD_PRELOAD=...) reach the server.
start_korvel() {
  local dir=$work/$1 port store=${3:-uploads} binary=${5:-$korvel}
  mkdir -p "$dir"
  [[ $store != /* ]] || mkdir -p "$store"
  port=$("$helper" free-port)
  printf '{"port":"%s","storage_path":"%s","max_file_size":%s,"retention":"24h"%s}\n' \
    "$port" "$store" "$2" "${4:-}" >"$dir/korvel.json"
  (cd "$dir" && exec "$binary" server -config korvel.json >server.out 2>server.log) &
  kv_pid=$!
  started+=("$kv_pid")
  "$helper" wait-port "$port" "$kv_pid" 20 || die "korvel server did not start: $(cat "$dir/server.log")"
  kv_url=http://127.0.0.1:$port
  kv_store=$dir/$store
  [[ $store != /* ]] || kv_store=$store
}

# start_nginx [CERT_DIR]: nginx serving one static 1 KiB file, over TLS with CERT_DIR's cert.pem
# and key.pem when given; sets ng_pid, ng_url.
start_nginx() {
  local dir=$work/nginx port ssl="" tls="" scheme=http
  if [[ -n ${1:-} ]]; then
    ssl="ssl " scheme=https
    tls="ssl_certificate $1/cert.pem; ssl_certificate_key $1/key.pem; ssl_protocols TLSv1.2 TLSv1.3;"
  fi
  mkdir -p "$dir/www" "$dir/tmp"
  head -c 768 /dev/urandom | base64 -w0 >"$dir/www/static-1k.bin"
  port=$("$helper" free-port)
  # As many workers as korvel has threads: one per core, at least two.
  local workers=$(( $(nproc) < 2 ? 2 : $(nproc) ))
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@WORKERS@|$workers|g" \
      -e "s|@USER@|$(id -un)|g" -e "s|@GROUP@|$(id -gn)|g" -e "s|@SSL@|$ssl|g" -e "s|@TLS@|$tls|g" \
      "$root/bench/nginx.conf.in" >"$dir/nginx.conf"
  nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/nginx.out" 2>&1 &
  ng_pid=$!
  started+=("$ng_pid")
  "$helper" wait-port "$port" "$ng_pid" 20 || die "nginx did not start: $(cat "$dir/nginx.out")"
  ng_url=$scheme://127.0.0.1:$port
  # Names for nginx, shaped like drop IDs: it serves its one file whatever the name.
  printf '%08d-0000-4000-8000-000000000000\n' $(seq 1 1000) >"$dir/ids"
}

hr() { printf '%*s\n' 96 '' | tr ' ' '-'; }

# Makes the temp dir on tmpfs, shm, unless it exists.
use_shm() { [[ -n $shm ]] || shm=$(mktemp -d /dev/shm/korvel-bench.XXXXXX); }

# Wall-clock milliseconds since the epoch.
now_ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }

# ---- 1. micro --------------------------------------------------------------------------------

run_micro() {
  local csv=$work/micro.csv
  echo "Micro benchmarks ($reps repetitions, interleaved)..." >&2
  "$micro_bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
    --benchmark_format=csv >"$csv" 2>/dev/null || die "micro benchmarks failed"
  echo
  echo "== 1. Micro: median CPU time of $reps repetitions; ratio to the baseline on the same bytes"
  hr
  awk -F, '
    /_median"/ {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
      split(name, part, "/"); t[part[1], part[2]] = $4
    }
    function human(ns) {
      return ns >= 1e6 ? sprintf("%.2f ms", ns / 1e6) : ns >= 1e3 ? sprintf("%.2f us", ns / 1e3) \
                                                      : sprintf("%.0f ns", ns)
    }
    function row(op, base, label, target,   k, size, tag) {
      for (k = 1; k <= 3; k++) {
        size = sizes[k]; tag = tags[k]
        if (!((op, size) in t)) continue
        printf "%-16s %-7s %11s %9.0f MB/s   %-14s %11s %7.2fx  %s\n", op == "" ? "" : substr(op, 4), \
          tag, human(t[op, size]), size / t[op, size] * 1e3, label, human(t[base, size]), \
          t[op, size] / t[base, size], k == 3 ? target : ""
      }
    }
    END {
      sizes[1] = 1024; sizes[2] = 1048576; sizes[3] = 10485760
      tags[1] = "1 KiB"; tags[2] = "1 MiB"; tags[3] = "10 MiB"
      printf "%-16s %-7s %11s %14s   %-14s %11s %8s  %s\n", "case", "size", "time", "rate", \
        "baseline", "its time", "ratio", "target"
      row("BM_Encrypt", "BM_BareGcmSeal", "bare GCM seal", "<= 2.5x")
      row("BM_Decrypt", "BM_BareGcmOpen", "bare GCM open", "<= 3x")
      row("BM_DecryptInPlace", "BM_BareGcmOpen", "bare GCM open", "")
      row("BM_V2Seal", "BM_BareGcmSeal", "bare GCM seal", ">= 1500 MB/s")
      row("BM_V2Open", "BM_BareGcmOpen", "bare GCM open", ">= 1500 MB/s")
      row("BM_V2OpenPieces", "BM_BareGcmOpen", "bare GCM open", ">= 1500 MB/s")
      row("BM_Base64Encode", "BM_Memcpy", "memcpy", "")
      row("BM_Base64Decode", "BM_Memcpy", "memcpy", "")
      row("BM_MarshalPayload", "BM_Memcpy", "memcpy", "")
      row("BM_ParsePayload", "BM_Memcpy", "memcpy", "")
    }' "$csv"
  echo "(rate in bytes of the input; payload cases count the file bytes, base64 the raw bytes;"
  echo " DecryptInPlace, as get uses it, includes copying the text into the buffer it opens in;"
  echo " V2OpenPieces feeds the chunked format in 16 KiB pieces, as a download arrives)"
}

# ---- 2. client cycle -------------------------------------------------------------------------

# measure CMD...: runs CMD in this shell; sets wall_us to its wall time and cpu_us to the CPU time
# (user + system) of the processes it ran, which the other jobs on a shared machine disturb less.
measure() {
  times >"$work/times.before"
  local start=${EPOCHREALTIME/./}
  "$@"
  wall_us=$((${EPOCHREALTIME/./} - start))
  times >"$work/times.after"
  cpu_us=$(($(children_cpu_us "$work/times.after") - $(children_cpu_us "$work/times.before")))
}
# The second line of `times`: user and system time of the finished children, as "0m1.234s".
children_cpu_us() {
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
                 printf "%d", ((u[1] + s[1]) * 60 + u[2] + s[2]) * 1e6 }' "$1"
}

run_cycle() {
  echo "Client cycle ($reps runs per size)..." >&2
  start_korvel cycle 33554432
  local dir=$work/cycle size
  mkdir -p "$dir/get"
  korvel_send() {
    "$korvel" send -file "$1" -host "$kv_url" >"$dir/send.out" 2>&1 ||
      die "korvel send failed: $(tail -3 "$dir/send.out")"
  }
  korvel_get() {
    (cd "$dir/get" && "$korvel" get -host "$kv_url" -id "$1" -key "$2" >"$dir/get.out" 2>&1) ||
      die "korvel get failed: $(tail -3 "$dir/get.out")"
  }
  curl_cycle() {
    local id
    id=$(curl -sS --fail -H 'Content-Type: text/plain' -H 'Expect:' \
           --data-binary "@$dir/sealed.txt" "$kv_url/upload")
    curl -sS --fail -o "$dir/fetched.txt" "$kv_url/download/$id"
  }
  echo
  echo "== 2. Client cycle: median of $reps runs, korvel send+get against the floor: curl"
  echo "      --data-binary upload + curl download of the same sealed bytes to the same server"
  hr
  printf '%-6s %-9s %9s %9s %9s %9s %7s  %-8s %9s %9s %7s\n' file sealed send get \
    "send+get" "curl" ratio target "CPU korv" "CPU curl" ratio
  for size in 1 5; do
    local input=$dir/input-${size}M.bin
    head -c $((size * 1048576)) /dev/urandom >"$input"
    local sends=() gets=() totals=() floors=() cpus=() floor_cpus=() rep sealed_size=0
    for ((rep = 0; rep < reps; rep++)); do
      local id key send_wall send_cpu
      measure korvel_send "$input"
      send_wall=$wall_us; send_cpu=$cpu_us
      id=$(awk '$1 == "ID:" { print $2 }' "$dir/send.out")
      key=$(awk '$1 == "KEY:" { print $2 }' "$dir/send.out")
      cp "$kv_store/$id" "$dir/sealed.txt"
      sealed_size=$(stat -c %s "$dir/sealed.txt")
      measure korvel_get "$id" "$key"
      cmp -s "$input" "$dir/get/downloaded_input-${size}M.bin" || die "get returned other bytes"
      sends+=("$send_wall"); gets+=("$wall_us"); totals+=($((send_wall + wall_us)))
      cpus+=($((send_cpu + cpu_us)))
      measure curl_cycle
      cmp -s "$dir/sealed.txt" "$dir/fetched.txt" || die "curl fetched other bytes"
      floors+=("$wall_us"); floor_cpus+=("$cpu_us")
    done
    local total floor cpu floor_cpu
    total=$(median "${totals[@]}"); floor=$(median "${floors[@]}")
    cpu=$(median "${cpus[@]}"); floor_cpu=$(median "${floor_cpus[@]}")
    printf '%-6s %-9s %9s %9s %9s %9s %7s  %-8s %9s %9s %7s\n' "$size MiB" \
      "$(mib $((sealed_size / 1024)))" "$(ms "$(median "${sends[@]}")")" \
      "$(ms "$(median "${gets[@]}")")" "$(ms "$total")" "$(ms "$floor")" \
      "$(ratio "$total" "$floor")" "$([[ $size == 5 ]] && echo '<= 1.5x' || echo '-')" \
      "$(ms "$cpu")" "$(ms "$floor_cpu")" "$(ratio "$cpu" "$floor_cpu")"
  done
  echo "(wall time, then the CPU time of the client processes; each run starts two processes)"

  # Peak memory of one send and one get of a 10 MiB file, and of curl moving the same bytes.
  local input=$dir/input-10M.bin id key sealed_size send_kib get_kib curl_up_kib curl_down_kib
  head -c 10485760 /dev/urandom >"$input"
  /usr/bin/time -v -o "$dir/send.time" "$korvel" send -file "$input" -host "$kv_url" \
    >"$dir/send.out" 2>&1 || die "korvel send of 10 MiB failed: $(tail -3 "$dir/send.out")"
  id=$(awk '$1 == "ID:" { print $2 }' "$dir/send.out")
  key=$(awk '$1 == "KEY:" { print $2 }' "$dir/send.out")
  cp "$kv_store/$id" "$dir/sealed.txt"
  sealed_size=$(stat -c %s "$dir/sealed.txt")
  (cd "$dir/get" && /usr/bin/time -v -o "$dir/get.time" "$korvel" get -host "$kv_url" -id "$id" -key "$key" \
     >"$dir/get.out" 2>&1) || die "korvel get of 10 MiB failed: $(tail -3 "$dir/get.out")"
  cmp -s "$input" "$dir/get/downloaded_input-10M.bin" || die "get returned other bytes"
  id=$(/usr/bin/time -v -o "$dir/curl-up.time" curl -sS --fail -H 'Expect:' \
         --data-binary "@$dir/sealed.txt" "$kv_url/upload")
  /usr/bin/time -v -o "$dir/curl-down.time" curl -sS --fail -o "$dir/fetched.txt" \
    "$kv_url/download/$id"
  send_kib=$(maxrss "$dir/send.time"); get_kib=$(maxrss "$dir/get.time")
  curl_up_kib=$(maxrss "$dir/curl-up.time"); curl_down_kib=$(maxrss "$dir/curl-down.time")
  local sealed_kib=$((sealed_size / 1024))
  echo
  echo "Peak RSS for a 10 MiB file, sealed $(mib "$sealed_kib") (from /usr/bin/time -v):"
  printf '%-12s %12s %16s %14s  %s\n' command "peak RSS" "÷ sealed size" "curl, same job" target
  printf '%-12s %12s %15.2fx %14s  %s\n' "korvel send" "$(mib "$send_kib")" \
    "$(awk -v a="$send_kib" -v b="$sealed_kib" 'BEGIN { print a / b }')" \
    "$(mib "$curl_up_kib")" "<= 2.5x"
  printf '%-12s %12s %15.2fx %14s  %s\n' "korvel get" "$(mib "$get_kib")" \
    "$(awk -v a="$get_kib" -v b="$sealed_kib" 'BEGIN { print a / b }')" \
    "$(mib "$curl_down_kib")" "<= 2.5x"
  stop "$kv_pid"
}

# ---- 3. server load --------------------------------------------------------------------------

# One wrk thread per core, but never more threads than connections.
wrk_threads() {
  local n
  n=$(nproc)
  echo $(( $1 < n ? $1 : n ))
}

# wrk_run OUT URL SCRIPT CONNECTIONS [script args...]: prints "req/s p99_ms non2xx errors".
wrk_run() {
  local out=$1 url=$2 script=$3 conns=$4 args=()
  shift 4
  [[ $# -eq 0 ]] || args=(-- "$@")
  wrk -t "$(wrk_threads "$conns")" -c "$conns" -d "${seconds}s" --timeout 2s \
    -s "$root/bench/wrk/$script" "$url" ${args[@]+"${args[@]}"} >"$out" 2>&1 ||
    die "wrk failed: $(tail -3 "$out")"
  # Only answers of 2xx count as work done.
  awk '$1 == "RESULT" { printf "%.0f %.3f %d %d\n", ($2 - $5) / ($3 / 1e6), $4 / 1000, $5, $6 }' "$out"
}

failures() { [[ $1 -eq 0 ]] || echo " ($1 failed requests)"; }

# A fresh storage directory: ext4 never shrinks a directory, and lookups in one that once held
# a hundred thousand drops stay slower. An upload still being answered when wrk stops may add a
# file while it goes: one more try.
clear_store() {
  rm -rf "$kv_store" 2>/dev/null || { sleep 0.5; rm -rf "$kv_store"; }
  mkdir -m 0755 "$kv_store"
}

# The server finds a replaced storage directory on its first miss, and counts the drops there
# as it opens it: one miss before a timed run makes it do so outside the time measured.
# (-k: over TLS the benchmark's own self-signed certificate answers; this request carries nothing.)
find_new_store() {
  curl -sk -o /dev/null "$kv_url/download/00000000-0000-4000-8000-000000000000" ||
    die "the server at $kv_url does not answer"
}

# plain_row CASE CONNS RATE P99_MS NOTE: a row of the load table with no nginx figure to compare.
plain_row() { printf '%-18s %6s %11.0f %6.2f ms %13s %8s  %s\n' "$1" "$2" "$3" "$4" "" "" "$5"; }

# load_row CASE CONNS RATE P99_MS NGINX_RATE NOTE: one korvel row of the load table.
load_row() {
  printf '%-18s %6s %11.0f %6.2f ms %13.0f %8s  %s\n' "$1" "$2" "$3" "$4" "$5" \
    "$(ratio "$3" "$5")" "$6"
}

# drops_for RATE: how many distinct drops a download run needs when RATE is the best rate seen so
# far: half again as many (more would only make the directory slower). Running out shows as
# failed requests.
drops_for() { echo $(( $1 * seconds * 3 / 2 + 1000 )); }

# korvel_downloads DIR CONNS COUNT [synced]: wrk downloading COUNT fresh 1 KiB drops at CONNS
# connections from kv_url, with "synced" flushed to disk first; prints what wrk_run prints. Call
# it as "$(...)", which waits for the store to be cleared.
korvel_downloads() {
  "$helper" store-drops "$kv_store" "$3" 1024 >"$1/ids"
  [[ ${4:-} != synced ]] || sync -f "$kv_store"
  find_new_store
  wrk_run "$1/wrk.out" "$kv_url" download.lua "$2" "$1/ids" "$(wrk_threads "$2")"
  clear_store
}

# nginx_gets DIR CONNS: wrk getting nginx's static file at CONNS connections.
nginx_gets() {
  wrk_run "$1/wrk.out" "$ng_url" download.lua "$2" "$work/nginx/ids" "$(wrk_threads "$2")" cycle
}

# synced_downloads DIR BEST_RATE NGINX_RATE: the 16-connection download runs again with drops
# that are on disk, not just in the page cache, and prints its row. The drops are counted from
# the best rate seen without the disk: a run that runs out ends in quick 404s, which would hide
# the tail it is there to measure.
synced_downloads() {
  local dir=$1 best=$2 ng=$3 rates=() p99s=() failed=0 rep rate p99 bad errors
  for ((rep = 0; rep < load_reps; rep++)); do
    read -r rate p99 bad errors <<<"$(korvel_downloads "$dir" 16 "$(drops_for "$best")" synced)"
    rates+=("$rate"); p99s+=("$p99"); failed=$((failed + bad + errors))
    best=$((rate > best ? rate : best))
  done
  local down
  down=$(median "${rates[@]}")
  load_row "download, synced" 16 "$down" "$(median "${p99s[@]}")" "$ng" \
    "p99 <= 5 ms$(failures "$failed")"
}

# load_case DIR CONNS NGINX_CASE TARGET_DOWN TARGET_UP: load_reps rounds of nginx's GET, korvel's
# upload and korvel's download at CONNS connections, then their three rows; raises the caller's
# best_down and sets ng_rate to nginx's median.
load_case() {
  local dir=$1 conns=$2 rep rate p99 bad errors
  local ng_rates=() ng_p99s=() up_rates=() up_p99s=() down_rates=() down_p99s=()
  local failed_up=0 failed_down=0 failed_ng=0
  for ((rep = 0; rep < load_reps; rep++)); do
    read -r rate p99 bad errors <<<"$(nginx_gets "$dir" "$conns")"
    ng_rates+=("$rate"); ng_p99s+=("$p99"); failed_ng=$((failed_ng + bad + errors))

    read -r rate p99 bad errors < <(wrk_run "$dir/wrk.out" "$kv_url/upload" upload.lua "$conns")
    up_rates+=("$rate"); up_p99s+=("$p99"); failed_up=$((failed_up + bad + errors))
    clear_store

    # The first run has only the upload rate to go by.
    read -r rate p99 bad errors <<<"$(korvel_downloads "$dir" "$conns" \
      "$(drops_for $((up_rates[-1] > best_down ? up_rates[-1] : best_down)))")"
    down_rates+=("$rate"); down_p99s+=("$p99"); failed_down=$((failed_down + bad + errors))
    best_down=$((rate > best_down ? rate : best_down))
  done
  ng_rate=$(median "${ng_rates[@]}")
  plain_row "$3" "$conns" "$ng_rate" "$(median "${ng_p99s[@]}")" "$(failures "$failed_ng")"
  load_row "korvel download" "$conns" "$(median "${down_rates[@]}")" \
    "$(median "${down_p99s[@]}")" "$ng_rate" "$4$(failures "$failed_down")"
  load_row "korvel upload" "$conns" "$(median "${up_rates[@]}")" "$(median "${up_p99s[@]}")" \
    "$ng_rate" "$5$(failures "$failed_up")"
}

run_load() {
  echo "Server load (${seconds}s per run, $load_reps runs per case)..." >&2
  start_korvel load 10485760
  start_nginx
  local dir=$work/load conns best_down=0 ng16=0 ng_rate
  mkdir -p "$dir"
  echo
  echo "== 3. Server load: 1 KiB bodies, wrk ${seconds}s runs, median of $load_reps; ratio to nginx's static GET"
  hr
  printf '%-18s %6s %11s %9s %13s %8s  %s\n' case conns "req/s" "p99" "nginx req/s" ratio target
  for conns in 1 16 128; do
    if [[ $conns == 16 ]]; then
      load_case "$dir" "$conns" "nginx static GET" ">= 0.5x, p99 < 5 ms" ">= 0.4x, p99 < 5 ms"
      ng16=$ng_rate
    else
      load_case "$dir" "$conns" "nginx static GET" "" ""
    fi
  done
  synced_downloads "$dir" "$best_down" "$ng16"
  echo "(wrk with one thread per core, at most one per connection; nginx with as many workers as"
  echo " korvel has threads; korvel downloads each pre-stored drop once, nginx one file throughout;"
  echo " synced: the drops were flushed to disk before the run, as drops are that have waited a"
  echo " while, so that burning one frees disk blocks: a cost of the file system, not of korvel)"
  stop "$kv_pid"
  stop "$ng_pid"
}

# ---- 4. server memory ------------------------------------------------------------------------

# idle_delta_kib PID PORT: RSS growth of process PID (and its children) while 5,000 idle
# connections are held open to PORT.
idle_delta_kib() {
  local before after line
  before=$(tree_rss_kib "$1")
  coproc IDLE { exec "$helper" idle "$2" 5000; }
  # shellcheck disable=SC2153  # IDLE_PID comes from coproc
  local idle_pid=$IDLE_PID
  read -r -t 120 -u "${IDLE[0]}" line || die "idle connections did not come up"
  [[ $line == ready* ]] || die "idle helper: $line"
  after=$(tree_rss_kib "$1")
  eval "exec ${IDLE[1]}>&-"
  wait "$idle_pid" || die "idle helper failed"
  echo $((after - before))
}

run_memory() {
  echo "Server memory..." >&2
  local kv_idle ng_idle rest mode
  echo
  echo "== 4. Server memory (RSS from /proc)"
  hr
  printf '%-42s %12s %16s  %s\n' measure korvel "nginx (for scale)" target

  start_korvel memory-idle 10485760
  rest=$(rss_kib "$kv_pid")
  kv_idle=$(idle_delta_kib "$kv_pid" "${kv_url##*:}")
  stop "$kv_pid"
  start_nginx
  ng_idle=$(idle_delta_kib "$ng_pid" "${ng_url##*:}")
  stop "$ng_pid"
  printf '%-42s %12s %16s  %s\n' "at rest" "$(mib "$rest")" "" ""
  printf '%-42s %12s %16s  %s\n' "added by 5,000 idle keep-alive connections" "+$(mib "$kv_idle")" \
    "+$(mib "$ng_idle")" "<= +50 MiB"

  for mode in chunked length; do
    start_korvel "memory-$mode" 10485760
    "$helper" uploads "${kv_url##*:}" 8 5242880 "$mode" >/dev/null || die "uploads failed"
    local peak
    peak=$(peak_kib "$kv_pid")
    stop "$kv_pid"
    printf '%-42s %12s %16s  %s\n' "peak, 8 concurrent 5 MiB uploads, $mode" "$(mib "$peak")" "" \
      "<= 80.0 MiB"
  done
}

# socket_count PID: the sockets process PID holds open.
socket_count() { find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l; }

# hold_kib PID PORT COUNT KIND [IDS]: the server's RSS (KiB) before, while COUNT connections of
# KIND are held (see the helper's hold), and once they have closed, as "before during after".
hold_kib() {
  local before during after line sockets
  before=$(rss_kib "$1")
  sockets=$(socket_count "$1")
  coproc HOLD { exec "$helper" hold "$2" "$3" "$4" ${5:+"$5"}; }
  # shellcheck disable=SC2153  # HOLD_PID comes from coproc
  local hold_pid=$HOLD_PID
  read -r -t 300 -u "${HOLD[0]}" line || die "held connections did not come up"
  [[ $line == ready* ]] || die "hold helper: $line"
  during=$(rss_kib "$1")
  eval "exec ${HOLD[1]}>&-"
  wait "$hold_pid" || die "hold helper failed"
  # The server notices the closes on its own time.
  local waited=0
  while (($(socket_count "$1") > sockets && waited < 100)); do
    sleep 0.1; waited=$((waited + 1))
  done
  after=$(rss_kib "$1")
  echo "$before $during $after"
}

# per_connection ROW COUNT BEFORE DURING: one row of KiB added per connection.
per_connection() {
  printf '%-58s %12s  %s\n' "$1" "$(awk -v n="$2" -v b="$3" -v d="$4" \
    'BEGIN { printf "%.1f KiB", (d - b) / n }')" "<= 24 KiB"
}

run_connections() {
  echo "Connection memory..." >&2
  local certs=$work/conn-certs held before during after rest
  echo
  echo "== 4b. Server memory per stalled connection (RSS from /proc, 400 connections each)"
  hr
  printf '%-58s %12s  %s\n' measure korvel target
  start_korvel conn-plain 10485760 uploads ',"durable_writes":false,"max_connections":20000'
  # Warm: the threads and their heaps exist before the first figure.
  "$helper" uploads "${kv_url##*:}" 4 65536 length >/dev/null || die "warm-up uploads failed"
  read -r before during after < <(hold_kib "$kv_pid" "${kv_url##*:}" 400 upload)
  per_connection "stalled upload (1 MiB declared, 70,000 bytes sent)" 400 "$before" "$during"
  "$helper" store-drops "$kv_store" 400 1048576 >"$work/conn-plain/ids"
  read -r before during after < <(hold_kib "$kv_pid" "${kv_url##*:}" 400 download \
    "$work/conn-plain/ids")
  per_connection "stalled download of a 1 MiB drop, nothing read" 400 "$before" "$during"
  stop "$kv_pid"

  make_certificate "$certs"
  start_korvel conn-tls 10485760 uploads \
    ",\"durable_writes\":false,\"max_connections\":20000,\"tls_cert\":\"$certs/cert.pem\",\"tls_key\":\"$certs/key.pem\""
  rest=$(rss_kib "$kv_pid")
  read -r before during after < <(hold_kib "$kv_pid" "${kv_url##*:}" 400 tls)
  per_connection "idle TLS connection (handshake done)" 400 "$before" "$during"
  read -r before during after < <(hold_kib "$kv_pid" "${kv_url##*:}" 9500 bare)
  printf '%-58s %12s  %s\n' "RSS with 9,500 bare TLS connections" "$(mib "$during")" "< 256 MiB"
  read -r before during after < <(hold_kib "$kv_pid" "${kv_url##*:}" 2000 tls)
  printf '%-58s %12s  %s\n' "RSS added by 2,000 TLS connections, while open" \
    "+$(mib $((during - rest)))" ""
  printf '%-58s %12s  %s\n' "  and once they have closed (from the start)" \
    "+$(mib $((after - rest)))" "<= +16 MiB"
  stop "$kv_pid"
}

# ---- 5. storage -----------------------------------------------------------------------------

# mem_row MEASURE KIB TARGET: one row of the storage memory table.
mem_row() { printf '%-58s %12s  %s\n' "$1" "$(mib "$2")" "$3"; }

storage_memory() {
  local dir=$work/storage-memory rounds=0 end=$((SECONDS + seconds)) peak
  echo
  echo "== 5a. Server memory while bodies stream to the store (peak RSS from /proc)"
  hr
  printf '%-58s %12s  %s\n' measure korvel target
  start_korvel storage-memory 10485760
  # Declared lengths and chunked bodies by turns, for at least BENCH_SECONDS.
  while ((rounds < 2 || SECONDS < end)); do
    "$helper" uploads "${kv_url##*:}" 8 5242880 "$( ((rounds % 2)) && echo chunked || echo length)" \
      >/dev/null || die "5 MiB uploads failed"
    clear_store
    rounds=$((rounds + 1))
  done
  peak=$(peak_kib "$kv_pid")
  stop "$kv_pid"
  mem_row "8 connections uploading 5 MiB bodies, $rounds rounds" "$peak" "<= 32.0 MiB"

  # Two GiB of drops at once, and room to spare for the rest of the machine.
  local avail
  avail=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
  if ((avail < 4 * 1048576)); then
    echo "(256 MiB bodies skipped: $(mib "$avail") free under $work, 4 GiB wanted)"
    return
  fi
  mkdir -p "$dir"
  start_korvel storage-large 1073741824
  "$helper" uploads "${kv_url##*:}" 8 268435456 length >"$dir/ids" || die "256 MiB uploads failed"
  mem_row "8 concurrent 256 MiB uploads (max_file_size 1 GiB)" "$(peak_kib "$kv_pid")" "<= 48.0 MiB"
  local id curl_pids=() pid
  while read -r id; do
    curl -sS --fail -o /dev/null -w '%{size_download}\n' "$kv_url/download/$id" >"$dir/got-$id" &
    curl_pids+=("$!")
  done <"$dir/ids"
  for pid in "${curl_pids[@]}"; do wait "$pid" || die "a 256 MiB download failed"; done
  while read -r id; do
    [[ $(cat "$dir/got-$id") == 268435456 ]] || die "a 256 MiB download came back short"
  done <"$dir/ids"
  peak=$(peak_kib "$kv_pid")
  stop "$kv_pid"
  clear_store
  mem_row "  then 8 concurrent downloads of them" "$peak" "<= 48.0 MiB"
}

# The commit the A/B rows compare against, built in a temporary worktree; sets baseline_bin and
# baseline_name.
build_baseline() {
  local ref=${BENCH_BASELINE_REF:-} rev
  if [[ -n ${BENCH_BASELINE_BIN:-} ]]; then
    [[ -x $BENCH_BASELINE_BIN ]] || die "no such program: $BENCH_BASELINE_BIN"
    baseline_bin=$BENCH_BASELINE_BIN
    baseline_name="${ref:-prebuilt} ($BENCH_BASELINE_BIN)"
    return
  fi
  if [[ -z $ref ]]; then
    ref=$(git -C "$root" merge-base HEAD main 2>/dev/null || true)
    [[ -n $ref && $ref != $(git -C "$root" rev-parse HEAD) ]] || ref=HEAD~1
  fi
  rev=$(git -C "$root" rev-parse --verify --quiet "$ref^{commit}") || die "no such commit: $ref"
  baseline_name=$(git -C "$root" log -1 --format='%h %s' "$rev" | cut -c 1-70)
  echo "Building the baseline $baseline_name..." >&2
  baseline_tree=$work/baseline
  git -C "$root" worktree add --detach --quiet "$baseline_tree" "$rev" ||
    die "cannot make a worktree for $ref"
  (cd "$baseline_tree" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target korvel -j "$(nproc)" >/dev/null) ||
    die "the baseline $ref did not build"
  baseline_bin=$baseline_tree/build/release/korvel
}

# ab_row CASE RATES P99S BASE_RATES BASE_P99S FAILED: one row of the A/B table from
# space-separated lists. Noise: the widest deviation of a baseline run from their median.
# shellcheck disable=SC2086  # the lists are split on purpose
ab_row() {
  local rate base noise
  rate=$(median $2); base=$(median $4)
  noise=$(printf '%s\n' $4 | awk -v m="$base" '{ d = ($1 > m ? $1 - m : m - $1) / m
    if (d > w) w = d } END { if (NR < 2) print "-"; else printf "±%.0f%%", w * 100 }')
  printf '%-30s %9.0f %6.2f ms %11.0f %6.2f ms %7s %6s  %s\n' "$1" "$rate" "$(median $3)" "$base" \
    "$(median $5)" "$(ratio "$rate" "$base")" "$noise" ">= 1x - noise$(failures "$6")"
}

# ab_case LABEL STORE_ROOT DURABLE: 1 KiB uploads and downloads at 16 connections against this
# tree's korvel and the baseline, alternating runs, drops under STORE_ROOT.
ab_case() {
  local label=$1 store_root=$2 durable=$3 side rep
  local -A pids urls stores rates_of p99s_of
  local failed_up=0 failed_down=0 rate p99 bad errors synced=""
  [[ $durable == false ]] || synced=synced
  for side in new base; do
    start_korvel "ab-$side" 10485760 "$store_root/ab-$side" ",\"durable_writes\":$durable" \
      "$([[ $side == new ]] && echo "$korvel" || echo "$baseline_bin")"
    pids[$side]=$kv_pid; urls[$side]=$kv_url; stores[$side]=$kv_store
  done
  for ((rep = 0; rep < load_reps; rep++)); do
    for side in $( ((rep % 2)) && echo base new || echo new base); do
      kv_url=${urls[$side]}; kv_store=${stores[$side]}
      read -r rate p99 bad errors <<<"$(wrk_run "$work/wrk.out" "$kv_url/upload" upload.lua 16)"
      rates_of[up-$side]+=" $rate"; p99s_of[up-$side]+=" $p99"
      failed_up=$((failed_up + bad + errors))
      clear_store
      # With flushes on, drops that were stored a while ago are on the disk.
      read -r rate p99 bad errors <<<"$(korvel_downloads "$work" 16 \
        "$(drops_for $((rate > ab_best[$side] ? rate : ab_best[$side])))" $synced)"
      rates_of[down-$side]+=" $rate"; p99s_of[down-$side]+=" $p99"
      failed_down=$((failed_down + bad + errors))
      ab_best[$side]=$((rate > ab_best[$side] ? rate : ab_best[$side]))
    done
  done
  stop "${pids[new]}"
  stop "${pids[base]}"
  ab_row "upload, $label" "${rates_of[up-new]}" "${p99s_of[up-new]}" "${rates_of[up-base]}" \
    "${p99s_of[up-base]}" "$failed_up"
  ab_row "download, $label" "${rates_of[down-new]}" "${p99s_of[down-new]}" "${rates_of[down-base]}" \
    "${p99s_of[down-base]}" "$failed_down"
}

# ab_heading TITLE: builds the baseline and opens an A/B table.
ab_heading() {
  # The best download rate of each side so far, across the cases: it sizes the next download
  # run, and flushed uploads are far too slow to size it from.
  declare -gA ab_best=([new]=0 [base]=0)
  build_baseline
  use_shm
  echo
  echo "== $1, runs alternating, median of $load_reps"
  echo "      new: $korvel"
  echo "      baseline: $baseline_name"
  hr
  printf '%-30s %9s %9s %11s %9s %7s %6s  %s\n' case "req/s" p99 "base req/s" "base p99" ratio \
    noise target
}

storage_ab() {
  ab_heading "5b. 1 KiB bodies at 16 connections against the baseline"
  ab_case "tmpfs, no flushes" "$shm" false
  ab_case "disk, no flushes" "$work/ab-disk" false
  ab_case "disk, flushed" "$work/ab-disk" true
  echo "(flushed: durable_writes on, each upload is on the device before its answer, and downloads"
  echo " take drops already on the disk; without flushes a power loss can lose drops that were"
  echo " answered 200; failed requests counted for both binaries)"
}

# Only the first A/B case, for a quick comparison while working on the engine.
run_ab() {
  ab_heading "1 KiB bodies at 16 connections on tmpfs, no flushes"
  ab_case "tmpfs, no flushes" "$shm" false
}

# ---- budget: where the time of a 1 KiB request goes --------------------------------------------

storage_calls=$root/build/bench/bench/korvel_storage_calls

# proc_cpu_us PID: the user and system time a process has used so far, in microseconds.
proc_cpu_us() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d", ($14 + $15) * 1e6 / hz }' "/proc/$1/stat"; }

# budget_run LABEL PATH SCRIPT [ARGS...]: one wrk run at 16 connections against the server at
# kv_url; prints a row with the rate and the CPU time per request of the server and of wrk.
budget_run() {
  local label=$1 path=$2 script=$3 before rate p99 bad errors
  shift 3
  before=$(proc_cpu_us "$kv_pid")
  measure wrk_run "$work/wrk.out" "$kv_url$path" "$script" 16 "$@" >"$work/budget.out"
  read -r rate p99 bad errors <"$work/budget.out"
  budget_rate=$rate
  local requests=$((rate * seconds))
  budget_server_us=$((($(proc_cpu_us "$kv_pid") - before) / requests))
  budget_wrk_us=$((cpu_us / requests))
  printf '%-54s %9.0f %9s %9s  %s\n' "$label" "$rate" "$budget_server_us us" "$budget_wrk_us us" \
    "$(failures $((bad + errors)))"
}

# storage_row LABEL MODE: the storage calls alone, one thread per core, on tmpfs; sets
# storage_cpu_us.
storage_row() {
  local dir=$shm/calls rate
  mkdir -p "$dir"
  [[ $2 != download ]] || "$storage_calls" "$dir" "$(nproc)" "$seconds" upload >/dev/null
  read -r rate storage_cpu_us <<<"$("$storage_calls" "$dir" "$(nproc)" "$seconds" "$2")"
  find "$dir" -mindepth 1 -delete
  printf '%-54s %9.0f %9s\n' "$1" "$rate" "$storage_cpu_us us"
}

# bound_row LABEL BASE_RATE US...: the most requests per second the machine's cores allow when
# a request costs the sum of the given CPU times, and that as a ratio to BASE_RATE.
bound_row() {
  local label=$1 base=$2 total
  shift 2
  total=$(printf '%s\n' "$@" | awk '{ t += $1 } END { print t }')
  awk -v l="$label" -v t="$total" -v n="$(nproc)" -v b="$base" \
    'BEGIN { printf "%-54s %9.0f  %.2fx  (%d cores / %.1f us)\n", l, n * 1e6 / t, n * 1e6 / t / b, n, t }'
}

# Where the time of a 1 KiB request goes, on tmpfs without flushes: what the server and wrk spend
# on a request with no storage call, on uploads and downloads, and what the storage calls cost
# alone, plain and through io_uring; from these, the most a request with those calls can reach.
run_budget() {
  build_baseline
  use_shm
  echo
  echo "== Budget of a 1 KiB request at 16 connections on tmpfs, no flushes (${seconds}s runs)"
  echo "      baseline: $baseline_name"
  hr
  printf '%-54s %9s %9s %9s\n' case "req/s" "server" "wrk"
  start_korvel budget 10485760 "$shm/budget" ',"durable_writes":false'
  budget_run "korvel /healthz (no storage call)" /healthz get.lua
  local ceiling_us=$budget_server_us ceiling_wrk_us=$budget_wrk_us
  budget_pair "korvel"
  stop "$kv_pid"
  local upload_wrk_us=$budget_upload_wrk_us
  start_korvel budget-base 10485760 "$shm/budget-base" ',"durable_writes":false' "$baseline_bin"
  budget_pair "baseline"
  stop "$kv_pid"
  # The bound takes the cheaper client: how wrk fares depends on how the answers arrive.
  ((budget_upload_wrk_us >= upload_wrk_us)) || upload_wrk_us=$budget_upload_wrk_us
  echo
  printf '%-54s %9s %9s\n' "storage calls alone, $(nproc) threads" "calls/s" "CPU/call"
  storage_row "upload: open, write, fstat, close, rename" upload
  local upload_calls_us=$storage_cpu_us
  storage_row "upload in place, unpublished: open, write, close" in-place
  local in_place_us=$storage_cpu_us
  storage_row "download: open, fstat, getxattr, unlink, read, close" download
  local download_calls_us=$storage_cpu_us
  mkdir -p "$shm/probe"
  if "$storage_calls" "$shm/probe" 1 1 uring >/dev/null 2>&1; then
    storage_row "upload chained through io_uring" uring
  else
    echo "(io_uring: not measured, the tool was built without liburing or the kernel refuses it)"
  fi
  rm -rf "$shm/probe"
  echo
  echo "The most a request can reach: the server's CPU at /healthz + wrk's + the storage calls alone"
  bound_row "upload (wrk as for uploads)" "$budget_base_upload" "$ceiling_us" "$upload_wrk_us" \
    "$upload_calls_us"
  bound_row "upload written in place, unpublished" "$budget_base_upload" "$ceiling_us" \
    "$upload_wrk_us" "$in_place_us"
  bound_row "download (wrk as for /healthz)" "$budget_base_download" "$ceiling_us" \
    "$ceiling_wrk_us" "$download_calls_us"
  echo "(CPU per request from /proc and the shell's times, whole microseconds; wrk shares the cores;"
  echo " the ratio is to the baseline's rate in this run)"
}

# budget_pair LABEL: 1 KiB uploads, then downloads of drops stored beforehand, against the server
# at kv_url; sets budget_upload_wrk_us, and for the baseline budget_base_upload and _download.
budget_pair() {
  budget_run "$1 1 KiB upload" /upload upload.lua
  budget_upload_wrk_us=$budget_wrk_us
  [[ $1 != baseline ]] || budget_base_upload=$budget_rate
  clear_store
  "$helper" store-drops "$kv_store" "$(drops_for 40000)" 1024 >"$work/ids"
  find_new_store
  # wrk's own share here includes reading the IDs and picking one per request in Lua.
  budget_run "$1 1 KiB download" "" download.lua "$work/ids" "$(wrk_threads 16)"
  [[ $1 != baseline ]] || budget_base_download=$budget_rate
  clear_store
}

# Downloads at 16 connections while every unlink and flush waits 20 ms, and one more connection
# asks for what needs no such wait.
storage_slow() {
  local dir=$work/storage-slow rep rate p99 bad errors out count wrk_pid failed=0
  local rates=() p99s=() probe_rates=() probe_p99s=()
  LD_PRELOAD=$slow_storage KORVEL_BENCH_SLOW_MS=20 start_korvel storage-slow 10485760
  for ((rep = 0; rep < load_reps; rep++)); do
    "$helper" store-drops "$kv_store" 1 1024 >"$dir/probe-id"
    "$helper" store-drops "$kv_store" $((5000 * seconds)) 1024 >"$dir/ids"
    find_new_store
    wrk_run "$dir/wrk.out" "$kv_url" download.lua 16 "$dir/ids" "$(wrk_threads 16)" \
      >"$dir/wrk.result" &
    wrk_pid=$!
    out=$("$helper" probe "${kv_url##*:}" "$(cat "$dir/probe-id")" "$seconds") ||
      die "the probe failed"
    read -r count _ p99 _ <<<"$out"
    probe_rates+=("$((count / seconds))")
    probe_p99s+=("$(awk -v us="$p99" 'BEGIN { print us / 1000 }')")
    wait "$wrk_pid" || die "wrk failed: $(tail -3 "$dir/wrk.out")"
    read -r rate p99 bad errors <"$dir/wrk.result"
    rates+=("$rate"); p99s+=("$p99"); failed=$((failed + bad + errors))
    clear_store
  done
  stop "$kv_pid"
  plain_row "download, slow disk" 16 "$(median "${rates[@]}")" "$(median "${p99s[@]}")" \
    "$(failures "$failed")"
  plain_row "  HEAD, unknown GET" 1 "$(median "${probe_rates[@]}")" "$(median "${probe_p99s[@]}")" \
    "p99 <= 5 ms"
}

# Downloads against nginx's static file: the floor of system calls per request.
storage_floor() {
  local dir=$work/storage-floor rep rate p99 bad errors best=0 failed=0
  local ng_rates=() ng_p99s=() rates=() p99s=()
  mkdir -p "$dir"
  start_korvel storage-floor 10485760
  start_nginx
  for ((rep = 0; rep < load_reps; rep++)); do
    read -r rate p99 bad errors <<<"$(nginx_gets "$dir" 16)"
    ng_rates+=("$rate"); ng_p99s+=("$p99")
    read -r rate p99 bad errors <<<"$(korvel_downloads "$dir" 16 "$(drops_for $((rate / 2 > best ? rate / 2 : best)))")"
    rates+=("$rate"); p99s+=("$p99"); failed=$((failed + bad + errors))
    best=$((rate > best ? rate : best))
  done
  local ng
  ng=$(median "${ng_rates[@]}")
  plain_row "nginx static GET" 16 "$ng" "$(median "${ng_p99s[@]}")" ""
  load_row "korvel download" 16 "$(median "${rates[@]}")" "$(median "${p99s[@]}")" "$ng" \
    ">= 0.6x$(failures "$failed")"
  synced_downloads "$dir" "$best" "$ng"
  stop "$kv_pid"
  stop "$ng_pid"
}

run_storage() {
  echo "Storage (${seconds}s per run, $load_reps runs per case)..." >&2
  storage_memory
  storage_ab
  echo
  echo "== 5c. Downloads: a slow disk, nginx's static GET, drops on the disk; wrk ${seconds}s runs, median of $load_reps"
  hr
  printf '%-18s %6s %11s %9s %13s %8s  %s\n' case conns "req/s" "p99" "nginx req/s" ratio target
  storage_slow
  storage_floor
  echo "(slow disk: each unlink, remove, fsync and fdatasync of the server waits 20 ms first;"
  echo " beside it one connection alternates HEAD of a drop and GET of an unknown ID)"
}

# ---- 6. streamed client ----------------------------------------------------------------------

# client_case LABEL BYTES REPS TARGET: korvel send + get of a BYTES-byte file against the floor
# (curl uploading and downloading the same sealed bytes to the same server); peak RSS of each.
client_case() {
  local label=$1 bytes=$2 runs=$3 dir=$work/client rep id key
  local input=$dir/input-$bytes.bin
  head -c "$bytes" /dev/urandom >"$input"
  local sends=() gets=() totals=() floors=() cpus=() floor_cpus=()
  local send_kibs=() get_kibs=() up_kibs=() down_kibs=()
  for ((rep = 0; rep < runs; rep++)); do
    rm -f "$dir/get/"*
    measure client_send "$input"
    sends+=("$wall_us"); cpus+=("$cpu_us")
    id=$(awk '$1 == "ID:" { print $2 }' "$dir/send.out")
    key=$(awk '$1 == "KEY:" { print $2 }' "$dir/send.out")
    cp "$kv_store/$id" "$dir/sealed.bin"
    measure client_get "$id" "$key"
    gets+=("$wall_us"); cpus[-1]=$((${cpus[-1]} + cpu_us))
    cmp -s "$input" "$dir/get/downloaded_input-$bytes.bin" || die "get returned other bytes"
    totals+=($((${sends[-1]} + ${gets[-1]})))
    send_kibs+=("$(maxrss "$dir/send.time")"); get_kibs+=("$(maxrss "$dir/get.time")")
    # The floor: curl streams the same sealed bytes up from the file and down into a file.
    measure client_curl_cycle "$dir"
    floors+=("$wall_us"); floor_cpus+=("$cpu_us")
    cmp -s "$dir/sealed.bin" "$dir/fetched.bin" || die "curl fetched other bytes"
    up_kibs+=("$(maxrss "$dir/curl-up.time")"); down_kibs+=("$(maxrss "$dir/curl-down.time")")
    rm -f "$dir/sealed.bin" "$dir/fetched.bin"
  done
  rm -f "$input" "$dir/get/"*
  local total floor cpu floor_cpu
  total=$(median "${totals[@]}"); floor=$(median "${floors[@]}")
  cpu=$(median "${cpus[@]}"); floor_cpu=$(median "${floor_cpus[@]}")
  printf '%-6s %9s %9s %9s %9s %6s %-8s %9s %9s %6s %9s %9s %9s %9s\n' "$label" \
    "$(ms "$(median "${sends[@]}")")" "$(ms "$(median "${gets[@]}")")" "$(ms "$total")" \
    "$(ms "$floor")" "$(ratio "$total" "$floor")" "$4" \
    "$(ms "$cpu")" "$(ms "$floor_cpu")" "$(ratio "$cpu" "$floor_cpu")" \
    "$(mib "$(median "${send_kibs[@]}")")" "$(mib "$(median "${get_kibs[@]}")")" \
    "$(mib "$(median "${up_kibs[@]}")")" "$(mib "$(median "${down_kibs[@]}")")"
}

# client_send PATH [DIR] / client_get ID KEY [DIR]: korvel under /usr/bin/time, its output and
# figures in DIR (default: $work/client), get saving into DIR/get.
client_send() {
  local dir=${2:-$work/client}
  /usr/bin/time -v -o "$dir/send.time" "$korvel" send -file "$1" -host "$kv_url" \
    >"$dir/send.out" 2>&1 || die "korvel send failed: $(tail -c 300 "$dir/send.out")"
}

client_get() {
  local dir=${3:-$work/client}
  (cd "$dir/get" && exec /usr/bin/time -v -o "$dir/get.time" "$korvel" get \
     -host "$kv_url" -id "$1" -key "$2" >"$dir/get.out" 2>&1) ||
    die "korvel get failed: $(tail -c 300 "$dir/get.out")"
}

client_curl_cycle() {
  local id
  id=$(/usr/bin/time -v -o "$1/curl-up.time" curl -sS --fail -X POST -H 'Expect:' \
         -H 'Content-Type: application/octet-stream' -T "$1/sealed.bin" "$kv_url/upload")
  /usr/bin/time -v -o "$1/curl-down.time" curl -sS --fail -o "$1/fetched.bin" \
    "$kv_url/download/$id"
}


run_client() {
  local big_reps=${BENCH_CLIENT_REPS:-3}
  echo "Streamed client (1 GiB: $big_reps runs, 5 MiB: $reps runs)..." >&2
  start_korvel client 2147483648 "" ',"durable_writes":false'
  mkdir -p "$work/client/get"
  echo
  echo "== 6. Streamed client: korvel send + get against the floor (curl -T upload + curl download"
  echo "      of the same sealed bytes to the same server), medians; peak RSS from /usr/bin/time -v"
  hr
  printf '%-6s %9s %9s %9s %9s %6s %-8s %9s %9s %6s %9s %9s %9s %9s\n' file send get \
    "send+get" curl ratio target "CPU korv" "CPU curl" ratio "send RSS" "get RSS" "curl up" \
    "curl down"
  client_case "1 GiB" 1073741824 "$big_reps" "<= 1.3x"
  client_case "5 MiB" 5242880 "$reps" "<= 1.15x"
  local server_kib
  server_kib=$(peak_kib "$kv_pid")
  stop "$kv_pid"
  echo "(wall time, then the CPU time of the client processes; RSS targets: 1 GiB send and get"
  echo " <= 24 MiB each, 5 MiB (sealed text) <= 16 MiB each;"
  echo " the server runs without durable_writes, so the disk's flushes do not hide the clients)"
  printf 'server peak RSS over the whole scenario: %s (target <= 48 MiB)\n' "$(mib "$server_kib")"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# ---- 7. TLS ----------------------------------------------------------------------------------

# make_certificate DIR: a self-signed P-256 certificate for 127.0.0.1 in DIR/cert.pem, DIR/key.pem.
make_certificate() {
  mkdir -p "$1"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$1/key.pem" -out "$1/cert.pem" 2>/dev/null || die "openssl cannot make a certificate"
}

# negotiated URL: the protocol and suite a default client agrees with the server at URL.
negotiated() {
  openssl s_client -connect "${1#https://}" -brief </dev/null 2>&1 |
    awk -F': ' '/^Protocol version/ { p = $2 } /^Ciphersuite/ { c = $2 } END { print p ", " c }'
}

run_tls() {
  echo "TLS (${seconds}s per run, $load_reps runs per case)..." >&2
  local certs=$work/tls-certs dir=$work/tls conns best_down=0 ng_rate
  mkdir -p "$dir"
  make_certificate "$certs"
  # Without flushes: the rows are about the connection's cost, not the disk's.
  start_korvel tls 10485760 uploads \
    ",\"durable_writes\":false,\"tls_cert\":\"$certs/cert.pem\",\"tls_key\":\"$certs/key.pem\""
  kv_url=https://${kv_url#http://}
  start_nginx "$certs"
  echo
  echo "== 7. TLS: 1 KiB bodies on kept-alive TLS connections, wrk ${seconds}s runs, median of $load_reps;"
  echo "      ratio to nginx's static GET over TLS with the same certificate"
  echo "      korvel: $(negotiated "$kv_url"); nginx: $(negotiated "$ng_url")"
  hr
  printf '%-18s %6s %11s %9s %13s %8s  %s\n' case conns "req/s" "p99" "nginx req/s" ratio target
  for conns in 1 16; do
    load_case "$dir" "$conns" "nginx TLS GET" "" ""
  done
  echo "(the same self-signed P-256 certificate for both; handshakes only at connection start;"
  echo " korvel with durable_writes off, so that no flush to the disk comes into the upload rows;"
  echo " korvel downloads each pre-stored drop once, nginx one file throughout)"
  stop "$kv_pid"
  stop "$ng_pid"
}

# ---- 8. database ------------------------------------------------------------------------------

pg_bin=/usr/lib/postgresql/15/bin
# The server refuses to run as root: then the cluster belongs to "nobody".
pg_as_owner() { if [[ $(id -u) -eq 0 ]]; then runuser -u nobody -- "$@"; else "$@"; fi; }

# start_postgres: a private cluster on a free loopback port with its default durability; sets
# pg_uri.
start_postgres() {
  local port
  chmod 0755 "$work"
  mkdir -p "$work/pg"
  [[ $(id -u) -ne 0 ]] || chown nobody "$work/pg"
  pg_as_owner "$pg_bin/initdb" -D "$work/pg/data" -U korvel -A trust --no-instructions >/dev/null ||
    die "initdb failed"
  pg_data=$work/pg/data
  port=$("$helper" free-port)
  printf "listen_addresses = '127.0.0.1'\nunix_socket_directories = ''\nmax_connections = 200\n" \
    >>"$pg_data/postgresql.conf"
  pg_as_owner "$pg_bin/pg_ctl" -D "$pg_data" -l "$work/pg/log" -o "-p $port" -w start >/dev/null ||
    die "PostgreSQL did not start: $(tail -3 "$work/pg/log")"
  pg_uri=postgresql://korvel@127.0.0.1:$port/postgres
}

psql_do() { "$pg_bin/psql" -XAtq -v ON_ERROR_STOP=1 -d "$pg_uri" -c "$1"; }

# database_drops COUNT FILE: COUNT stored 1 KiB drops put straight into the tables, their IDs in
# FILE.
database_drops() {
  psql_do "WITH d AS (INSERT INTO korvel_drops (id, state, size, created)
             SELECT gen_random_uuid()::text, 'stored', 1024, now() FROM generate_series(1, $1)
             RETURNING id),
           c AS (INSERT INTO korvel_chunks (drop_id, seq, data)
             SELECT id, 0, decode(repeat('5a', 1024), 'hex') FROM d RETURNING drop_id)
           SELECT drop_id FROM c" >"$2"
}

# database_run KIND URLS...: wrk uploads (KIND up) or downloads (down) of 1 KiB drops at 16
# connections in all, spread over the servers at URLS; prints "req/s p99_ms failed" (rates
# summed, the worst p99).
database_run() {
  local kind=$1 n i conns out rate p99 bad errors total=0 worst=0 failed=0 pids=()
  shift
  local urls=("$@")
  n=$#
  for ((i = 0; i < n; i++)); do
    conns=$(( 16 / n + (i < 16 % n ? 1 : 0) ))
    out=$work/db-wrk-$i
    if [[ $kind == up ]]; then
      wrk_run "$out.out" "${urls[i]}/upload" upload.lua "$conns" >"$out.res" &
    else
      wrk_run "$out.out" "${urls[i]}" download.lua "$conns" "$work/db-ids-$i" \
        "$(wrk_threads "$conns")" >"$out.res" &
    fi
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i"; done
  for ((i = 0; i < n; i++)); do
    read -r rate p99 bad errors <"$work/db-wrk-$i.res"
    total=$((total + rate)); failed=$((failed + bad + errors))
    worst=$(awk -v a="$worst" -v b="$p99" 'BEGIN { print (b > a ? b : a) }')
  done
  echo "$total $worst $failed"
}

# database_case LABEL URLS...: median rows for uploads and downloads; sets db_up, db_down.
database_case() {
  local label=$1 rep rate p99 failed up=() up99=() down=() down99=() bad_up=0 bad_down=0 i count
  shift
  for ((rep = 0; rep < load_reps; rep++)); do
    read -r rate p99 failed <<<"$(database_run up "$@")"
    up+=("$rate"); up99+=("$p99"); bad_up=$((bad_up + failed))
    psql_do "TRUNCATE korvel_drops, korvel_chunks"
    # Enough drops for the best upload rate to be matched.
    count=$(( rate * seconds * 3 / 2 / $# + 2000 ))
    for ((i = 0; i < $#; i++)); do database_drops "$count" "$work/db-ids-$i"; done
    read -r rate p99 failed <<<"$(database_run down "$@")"
    down+=("$rate"); down99+=("$p99"); bad_down=$((bad_down + failed))
    psql_do "TRUNCATE korvel_drops, korvel_chunks"
  done
  db_up=$(median "${up[@]}"); db_down=$(median "${down[@]}")
  db_up99=$(median "${up99[@]}"); db_down99=$(median "${down99[@]}")
  db_bad_up=$bad_up; db_bad_down=$bad_down
}

# db_row CASE RATE P99 BASE_RATE TARGET FAILED
db_row() {
  printf '%-34s %9.0f %6.2f ms %11s %7s  %s\n' "$1" "$2" "$3" "${4:-}" \
    "$([[ -n ${4:-} ]] && ratio "$2" "$4")" "$5$(failures "$6")"
}

run_database() {
  echo "Database (${seconds}s per run, $load_reps runs per case)..." >&2
  command -v "$pg_bin/initdb" >/dev/null || die "PostgreSQL 15 is missing; run scripts/setup.sh"
  start_postgres
  local dir_up dir_down dir_up99 dir_down99 i urls=() pids=() rep rate p99 bad errors
  local ups=() up99s=() downs=() down99s=() failed_up=0 failed_down=0 best=0
  # The directory store, durable as the database is: each upload flushed before its answer.
  start_korvel db-directory 10485760 "$work/db-directory/uploads"
  for ((rep = 0; rep < load_reps; rep++)); do
    read -r rate p99 bad errors < <(wrk_run "$work/wrk.out" "$kv_url/upload" upload.lua 16)
    ups+=("$rate"); up99s+=("$p99"); failed_up=$((failed_up + bad + errors))
    clear_store
    best=$((rate > best ? rate : best))
    # Downloads outrun uploads: enough drops for three times the best upload rate.
    read -r rate p99 bad errors <<<"$(korvel_downloads "$work" 16 \
      "$(drops_for $((best * 3)))" synced)"
    downs+=("$rate"); down99s+=("$p99"); failed_down=$((failed_down + bad + errors))
  done
  stop "$kv_pid"
  dir_up=$(median "${ups[@]}"); dir_down=$(median "${downs[@]}")
  dir_up99=$(median "${up99s[@]}"); dir_down99=$(median "${down99s[@]}")

  for i in 0 1 2; do
    start_korvel "db-$i" 10485760 uploads ",\"database\":\"$pg_uri\""
    urls+=("$kv_url"); pids+=("$kv_pid")
  done
  database_case one "${urls[0]}"
  local one_up=$db_up one_down=$db_down
  echo
  echo "== 8. Database: 1 KiB bodies at 16 connections, wrk ${seconds}s runs, median of $load_reps; load $(cut -d' ' -f1-3 /proc/loadavg)"
  hr
  printf '%-34s %9s %9s %11s %7s  %s\n' case "req/s" p99 "base req/s" ratio target
  db_row "directory store, upload" "$dir_up" "$dir_up99" "" "(base)" "$failed_up"
  db_row "directory store, download" "$dir_down" "$dir_down99" "" "(base)" "$failed_down"
  db_row "database, 1 server, upload" "$db_up" "$db_up99" "$dir_up" ">= 0.3x, p99 <= 10 ms" "$db_bad_up"
  db_row "database, 1 server, download" "$db_down" "$db_down99" "$dir_down" ">= 0.4x, p99 <= 10 ms" \
    "$db_bad_down"
  database_case three "${urls[@]}"
  db_row "database, 3 servers, upload" "$db_up" "$db_up99" "$one_up" "vs 1 server" "$db_bad_up"
  db_row "database, 3 servers, download" "$db_down" "$db_down99" "$one_down" "vs 1 server" \
    "$db_bad_down"
  for i in "${pids[@]}"; do stop "$i"; done
  echo "(both stores durable: the directory flushes each drop and the directory, PostgreSQL commits"
  echo " with its default fsync; base for 3 servers is 1 server; 3 servers share the 16 connections;"
  echo " all on this machine's $(nproc) cores: load $(cut -d' ' -f1-3 /proc/loadavg) at the end)"
}

# ---- 9. drops --------------------------------------------------------------------------------

# drops_dir COUNT SIZE: sets drops_root to where COUNT drops of SIZE bytes go: tmpfs, when it and
# the memory have room for them with plenty to spare (a file takes whole pages there), else
# $work on the disk.
drops_dir() {
  local pages=$((($2 + 4095) / 4096)) need_kib shm_kib mem_kib
  need_kib=$(($1 * (pages * 4 + 1)))
  use_shm
  shm_kib=$(df -Pk "$shm" | awk 'NR == 2 { print $4 }')
  mem_kib=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo)
  if ((shm_kib > need_kib + 1048576 && mem_kib > need_kib + 4194304)); then
    drops_root=$shm
  else
    drops_root=$work
  fi
}

# drops_case NAME COUNT SIZE: a server started on COUNT drops of SIZE bytes dated two days back,
# with its first sweep due drops_interval seconds after the start, kept until that sweep has
# removed them all (or, with none, until it has run). Sets drops_start (RSS once started, KiB),
# drops_peak (the peak RSS by then, KiB), drops_up (seconds to start) and drops_sweep (seconds
# the sweep took, to a poll's precision; "-" with none).
drops_case() {
  local name=$1 count=$2 size=$3 store log began first="" removed=0 polls=0
  drops_dir "$count" "$size"
  store=$drops_root/store-$name
  mkdir -p "$store"
  "$helper" store-drops "$store" "$count" "$size" 172800 >/dev/null || die "cannot store drops"
  began=${EPOCHREALTIME/./}
  KORVEL_SWEEP_INTERVAL=${drops_interval}s start_korvel "drops-$name" 10485760 "$store" \
    ',"durable_writes":false'
  drops_up=$(awk -v us=$((${EPOCHREALTIME/./} - began)) 'BEGIN { printf "%.1f", us / 1e6 }')
  drops_start=$(rss_kib "$kv_pid")
  log=$work/drops-$name/server.log
  if ((count == 0)); then
    # Nothing to see it by: an interval and a margin later it has run.
    sleep $((drops_interval + 1))
    drops_sweep=-
  else
    # A pass removes a file and then logs it: done when every removal is logged. Ten minutes
    # at most.
    while ((removed < count && polls < 1200)); do
      sleep 0.5
      polls=$((polls + 1))
      removed=$(grep -c ' Expired and removed: ' "$log" || true)
      [[ -n $first || $removed -eq 0 ]] || first=${EPOCHREALTIME/./}
    done
    ((removed == count)) || die "the sweep removed $removed of $count drops in time"
    drops_sweep=$(awk -v us=$((${EPOCHREALTIME/./} - first)) 'BEGIN { printf "%.1f", us / 1e6 }')
  fi
  drops_peak=$(peak_kib "$kv_pid")
  stop "$kv_pid"
  rm -rf "$store"
}

drops_row() {
  printf '%-30s %-6s %9s %11s %12s %9s  %s\n' "$1" "$2" "$drops_up s" "$(mib "$drops_start")" \
    "$(mib "$drops_peak")" "$drops_sweep s" "$3"
}

run_drops() {
  local count=${BENCH_DROPS:-1000000} where
  drops_interval=5
  echo "Drops ($count per case; storing them takes a while)..." >&2
  echo
  echo "== 9. Drops: server RSS (from /proc) with many expired drops in the storage directory,"
  echo "      from the start through the first sweep, which removes them all"
  hr
  printf '%-30s %-6s %9s %11s %12s %9s  %s\n' case where start-up "RSS, start" "peak, sweep" \
    sweep target
  drops_case none 0 0
  drops_row "no drops" "-" ""
  for size in 1024 0; do
    drops_case "size-$size" "$count" "$size"
    where=$([[ $drops_root == "$shm" ]] && echo tmpfs || echo disk)
    drops_row "$count drops of $size bytes" "$where" "peak <= 24.0 MiB"
  done
  echo "(drops dated two days back, retention 24h, first sweep ${drops_interval}s after the start;"
  echo " start-up counts the drops and removes leftovers before the port opens; the sweep logs"
  echo " one line per drop; sweep time from the first removal logged to the last, 0.5 s polls)"
}

# ---- 10. durable floor -----------------------------------------------------------------------

# floor_run THREADS: the durable floor's "ops/s p99_ms" with THREADS writers, in a fresh
# directory on the disk.
floor_run() {
  local dir=$disk/floor out
  mkdir -p "$dir"
  out=$("$durable_floor" "$dir" "$1" "$seconds") || die "the durable floor failed"
  rm -rf "$dir"
  echo "$out"
}

run_floor() {
  echo "Durable floor (${seconds}s per run, $load_reps runs per case)..." >&2
  disk=$(mktemp -d "${BENCH_DISK_DIR:-$root/build}/korvel-bench-disk.XXXXXX")
  local rep conns rate p99 bad errors failed=0 fs
  local floors=() floor_p99s=() singles=()
  local -A rates_at p99s_at
  fs=$(df -PT "$disk" | awk 'NR == 2 { print $1 " (" $2 ")" }')
  [[ $fs != *tmpfs* ]] || die "$disk is on tmpfs; set BENCH_DISK_DIR to a directory on a disk"
  start_korvel floor 10485760 "$disk/korvel" ',"durable_writes":true'
  for ((rep = 0; rep < load_reps; rep++)); do
    read -r rate p99 <<<"$(floor_run 16)"
    floors+=("$rate"); floor_p99s+=("$p99")
    read -r rate p99 <<<"$(floor_run 1)"
    singles+=("$rate")
    for conns in 1 16 128; do
      read -r rate p99 bad errors < <(wrk_run "$work/wrk.out" "$kv_url/upload" upload.lua "$conns")
      rates_at[$conns]+=" $rate"; p99s_at[$conns]+=" $p99"; failed=$((failed + bad + errors))
      clear_store
    done
  done
  stop "$kv_pid"
  local floor
  floor=$(median "${floors[@]}")
  echo
  echo "== 10. Durable 1 KiB uploads against the floor on the same disk, $fs;"
  echo "       wrk ${seconds}s runs, median of $load_reps"
  hr
  printf '%-34s %6s %9s %9s %7s  %s\n' case conns "ops/s" p99 ratio target
  printf '%-34s %6s %9.0f %6.2f ms %7s  %s\n' "floor, 16 threads" 16 "$floor" \
    "$(median "${floor_p99s[@]}")" "" "(base)"
  printf '%-34s %6s %9.0f %9s %7s  %s\n' "floor, 1 thread" 1 "$(median "${singles[@]}")" "" \
    "$(ratio "$(median "${singles[@]}")" "$floor")" ""
  for conns in 1 16 128; do
    # shellcheck disable=SC2086  # the lists are split on purpose
    rate=$(median ${rates_at[$conns]})
    # shellcheck disable=SC2086
    printf '%-34s %6s %9.0f %6.2f ms %7s  %s\n' "korvel upload, durable" "$conns" "$rate" \
      "$(median ${p99s_at[$conns]})" "$(ratio "$rate" "$floor")" \
      "$([[ $conns == 16 ]] && echo ">= 0.7x")"
  done
  [[ $failed -eq 0 ]] || echo "($failed failed uploads)"
  echo "(floor: each thread writes 1 KiB to a new file, fdatasyncs it, renames it into place and"
  echo " fsyncs the directory, over and over; korvel flushes each drop and the directory before its"
  echo " answer as well; every ratio is to the 16-thread floor)"
}

# ---- 11. threads -----------------------------------------------------------------------------

# threads_row CASE CONNS RATE "created min max polls" SECONDS
threads_row() {
  local created fewest most
  read -r created fewest most _ <<<"$4"
  printf '%-26s %6s %9s %14s %6s %6s\n' "$1" "$2" "$3" \
    "$(awk -v c="$created" -v s="$5" 'BEGIN { printf "%.0f", c * 60 / s }')" "$fewest" "$most"
}

# Threads at steady load: uploads, then downloads of stored drops, 16 connections, on tmpfs.
threads_steady() {
  local dir=$work/threads-steady rate p99 bad errors watch best
  mkdir -p "$dir"
  use_shm
  start_korvel threads-steady 10485760 "$shm/threads" ',"durable_writes":false'
  # Warm: what the server starts on its first requests is not counted as load.
  "$helper" uploads "${kv_url##*:}" 4 65536 length >/dev/null || die "warm-up uploads failed"
  "$thread_watch" "$kv_pid" "$seconds" 2 >"$dir/watch" &
  watch=$!
  read -r rate p99 bad errors < <(wrk_run "$dir/wrk.out" "$kv_url/upload" upload.lua 16)
  wait "$watch" || die "the thread watch failed"
  threads_row "upload" 16 "$rate" "$(cat "$dir/watch")" "$seconds"
  clear_store
  best=$rate
  "$helper" store-drops "$kv_store" "$(drops_for $((best * 2)))" 1024 >"$dir/ids"
  find_new_store
  "$thread_watch" "$kv_pid" "$seconds" 2 >"$dir/watch" &
  watch=$!
  read -r rate p99 bad errors < <(wrk_run "$dir/wrk.out" "$kv_url" download.lua 16 "$dir/ids" \
    "$(wrk_threads 16)")
  wait "$watch" || die "the thread watch failed"
  threads_row "download" 16 "$rate" "$(cat "$dir/watch")" "$seconds"
  stop "$kv_pid"
}

# Every storage call stuck for stall_ms while 64 clients upload; /healthz asked every 100 ms.
threads_stall() {
  local dir=$work/threads-stall stall_ms=10000 at end span now watch health uploads
  mkdir -p "$dir"
  use_shm
  at=$(($(now_ms) + 4000))
  end=$((at + stall_ms))
  LD_PRELOAD=$slow_storage KORVEL_BENCH_STALL_AT=$at KORVEL_BENCH_STALL_MS=$stall_ms \
    start_korvel threads-stall 10485760 "$shm/stall"
  now=$(now_ms)
  ((now < at - 1000)) || die "the server took too long to start before the stall"
  # From now to 5 s after the stall.
  span=$(((end - now) / 1000 + 5))
  "$thread_watch" "$kv_pid" "$span" 2 >"$dir/watch" &
  watch=$!
  "$helper" healthz "${kv_url##*:}" "$span" 100 >"$dir/health" &
  health=$!
  wrk -t "$(wrk_threads 64)" -c 64 -d "${span}s" --timeout 30s -s "$root/bench/wrk/upload.lua" \
    "$kv_url/upload" >"$dir/wrk.out" 2>&1 &
  uploads=$!
  wait "$watch" || die "the thread watch failed"
  wait "$uploads" || die "wrk failed: $(tail -3 "$dir/wrk.out")"
  wait "$health" || die "the health checks failed"
  stop "$kv_pid"
  local created fewest most
  read -r created fewest most _ <"$dir/watch"
  echo
  echo "   With every storage call stuck for $((stall_ms / 1000)) s, 64 connections uploading 1 KiB bodies"
  printf '   threads: %s at the fewest, %s at the peak; %s new thread IDs over the %s s\n' \
    "$fewest" "$most" "$created" "$span"
  awk -v at="$at" -v end="$end" '
    { start = $1; took = $2; if ($3 != 200) bad++ }
    start < at { before = took > before ? took : before; nb++ }
    start >= at && start < end { nd++; done = start + took - end
      during = took > during ? took : during; late = done > late ? done : late }
    start >= end && !after_seen { first = took; after_seen = 1 }
    start >= end && start < end + 2000 { na++; after = took > after ? took : after }
    END {
      printf "   /healthz every 100 ms: before the stall at most %.1f ms (%d asked)\n", before, nb
      printf "   %-36s at most %.0f ms; the last answered %.0f ms after it ended (%d asked)\n", \
        "asked while it lasts:", during, late, nd
      printf "   %-36s %.1f ms; at most %.1f ms in the 2 s after (%d asked)\n", \
        "first asked once it ended:", first, after, na
      if (bad) printf "   (%d health answers were not 200)\n", bad
    }' "$dir/health"
  awk '$1 == "RESULT" { printf "   uploads answered over the %s s: %d, socket errors %d, not 2xx %d\n", \
    span, $2, $6, $5 }' span="$span" "$dir/wrk.out"
}

run_threads() {
  echo "Threads (${seconds}s per steady run, then a 10 s stall)..." >&2
  echo
  echo "== 11. Threads: new thread IDs seen in /proc/<pid>/task (2 ms polls) under load, on tmpfs"
  hr
  printf '%-26s %6s %9s %14s %6s %6s\n' case conns "req/s" "new / minute" fewest most
  threads_steady
  threads_stall
  echo "(a thread that starts and ends between two polls is not seen: new / minute is a floor)"
}

# ---- 12. bundle ------------------------------------------------------------------------------

# The floor: tar streams the folder into curl's upload, and curl's download into tar.
bundle_tar_cycle() {
  local id
  id=$(tar -C "$work/bundle/photos" -cf - . | curl -sS --fail -X POST -H 'Expect:' \
         -H 'Content-Type: application/octet-stream' -T - "$kv_url/upload")
  curl -sS --fail "$kv_url/download/$id" | tar -C "$work/bundle/untar" -xf -
}

run_bundle() {
  local runs=${BENCH_CLIENT_REPS:-3} dir=$work/bundle rep i j id key
  local sends=() gets=() totals=() floors=() send_kibs=() get_kibs=()
  echo "Bundle (a 1 GiB folder of 1,000 files, $runs runs)..." >&2
  start_korvel bundle 2147483648 "" ',"durable_writes":false'
  mkdir -p "$dir/get" "$dir/untar"
  for ((i = 0; i < 10; i++)); do
    mkdir -p "$dir/photos/d$i"
    for ((j = 0; j < 100; j++)); do
      head -c 1073741 /dev/urandom >"$dir/photos/d$i/f$j.bin"
    done
  done
  for ((rep = 0; rep < runs; rep++)); do
    measure client_send "$dir/photos" "$dir"
    sends+=("$wall_us")
    id=$(awk '$1 == "ID:" { print $2 }' "$dir/send.out")
    key=$(awk '$1 == "KEY:" { print $2 }' "$dir/send.out")
    measure client_get "$id" "$key" "$dir"
    gets+=("$wall_us")
    diff -r "$dir/photos" "$dir/get/downloaded_photos" >/dev/null || die "get unpacked other files"
    totals+=($((${sends[-1]} + ${gets[-1]})))
    send_kibs+=("$(maxrss "$dir/send.time")"); get_kibs+=("$(maxrss "$dir/get.time")")
    measure bundle_tar_cycle
    floors+=("$wall_us")
    diff -r "$dir/photos" "$dir/untar" >/dev/null || die "tar unpacked other files"
    rm -rf "$dir/get/downloaded_photos" "$dir/untar" && mkdir "$dir/untar"
  done
  stop "$kv_pid"
  local total floor
  total=$(median "${totals[@]}"); floor=$(median "${floors[@]}")
  echo
  echo "== 12. Bundle: korvel send + get of a folder against the floor (tar -c | curl upload, curl"
  echo "       download | tar -x, the same folder through the same server), medians of $runs"
  hr
  printf '%-18s %9s %9s %9s %9s %6s %-8s %9s %9s  %s\n' case send get "send+get" "tar+curl" \
    ratio target "send RSS" "get RSS" "RSS target"
  printf '%-18s %9s %9s %9s %9s %6s %-8s %9s %9s  %s\n' "1 GiB, 1,000 files" \
    "$(ms "$(median "${sends[@]}")")" "$(ms "$(median "${gets[@]}")")" "$(ms "$total")" \
    "$(ms "$floor")" "$(ratio "$total" "$floor")" "<= 1.3x" \
    "$(mib "$(median "${send_kibs[@]}")")" "$(mib "$(median "${get_kibs[@]}")")" "<= 32 MiB each"
  echo "(the floor moves the plain tar, korvel the sealed one; the server runs without"
  echo " durable_writes, so the disk's flushes do not hide the clients)"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}

for scenario in "${scenarios[@]}"; do
  case $scenario in
    micro) run_micro ;;
    cycle) run_cycle ;;
    load) run_load ;;
    memory) run_memory ;;
    connections) run_connections ;;
    storage) run_storage ;;
    ab) run_ab ;;
    budget) run_budget ;;
    client) run_client ;;
    tls) run_tls ;;
    database) run_database ;;
    drops) run_drops ;;
    floor) run_floor ;;
    threads) run_threads ;;
    bundle) run_bundle ;;
    *) die "unknown scenario: $scenario (micro, cycle, load, memory, connections, storage, client, tls, database, drops, floor, threads, bundle, ab, budget)" ;;
  esac
done
