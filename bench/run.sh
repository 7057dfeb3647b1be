#!/usr/bin/env bash
# Speed and memory of korvel against the strongest baselines on this machine, measured side by
# side in one run: absolute times drift on a shared machine, the ratios are what count.
#
# Usage: bench/run.sh [micro] [cycle] [load] [memory]      (no argument: all four)
#   micro   cipher, base64 and payload JSON against bare AES-256-GCM and memcpy
#   cycle   korvel send + get against curl upload + download of the same sealed bytes
#   load    wrk against korvel's upload and download and against nginx's static GET
#   memory  server RSS with 5,000 idle connections and during 8 concurrent 5 MiB uploads
# Environment: BENCH_REPS (default 5) runs per case for micro and cycle, BENCH_LOAD_REPS
# (default 3) per load case, BENCH_SECONDS (default 4) per wrk run.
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
[[ ${#scenarios[@]} -gt 0 ]] || scenarios=(micro cycle load memory)

die() { echo "bench: $*" >&2; exit 1; }

for tool in curl wrk nginx /usr/bin/time; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/setup.sh --bench"
done

echo "Building the release and bench presets..." >&2
(cd "$root" && cmake --preset release >/dev/null && cmake --preset bench >/dev/null &&
  cmake --build --preset release --target korvel -j "$(nproc)" >/dev/null &&
  cmake --build --preset bench --target korvel_micro_bench korvel_bench_tool -j "$(nproc)" \
    >/dev/null) || die "build failed"
korvel=$root/build/release/korvel
micro_bench=$root/build/bench/bench/korvel_micro_bench
helper=$root/build/bench/bench/korvel_bench_tool

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-bench.XXXXXX")
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
    { wait "$pid"; } 2>/dev/null || true
  done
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

# start_korvel NAME MAX_FILE_SIZE: a korvel server in $work/NAME; sets kv_pid, kv_url, kv_store.
start_korvel() {
  local dir=$work/$1 port
  mkdir -p "$dir"
  port=$("$helper" free-port)
  printf '{"port":"%s","storage_path":"uploads","max_file_size":%s,"retention":"24h"}\n' \
    "$port" "$2" >"$dir/korvel.json"
  (cd "$dir" && exec "$korvel" server -config korvel.json >server.out 2>server.log) &
  kv_pid=$!
  started+=("$kv_pid")
  "$helper" wait-port "$port" "$kv_pid" 20 || die "korvel server did not start: $(cat "$dir/server.log")"
  kv_url=http://127.0.0.1:$port
  kv_store=$dir/uploads
}

# start_nginx: nginx serving one static 1 KiB file; sets ng_pid, ng_url.
start_nginx() {
  local dir=$work/nginx port
  mkdir -p "$dir/www" "$dir/tmp"
  head -c 768 /dev/urandom | base64 -w0 >"$dir/www/static-1k.bin"
  port=$("$helper" free-port)
  # As many workers as korvel has threads: one per core, at least two.
  local workers=$(( $(nproc) < 2 ? 2 : $(nproc) ))
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@WORKERS@|$workers|g" \
      -e "s|@USER@|$(id -un)|g" -e "s|@GROUP@|$(id -gn)|g" \
      "$root/bench/nginx.conf.in" >"$dir/nginx.conf"
  nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/nginx.out" 2>&1 &
  ng_pid=$!
  started+=("$ng_pid")
  "$helper" wait-port "$port" "$ng_pid" 20 || die "nginx did not start: $(cat "$dir/nginx.out")"
  ng_url=http://127.0.0.1:$port
}

hr() { printf '%*s\n' 96 '' | tr ' ' '-'; }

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
      row("BM_Base64Encode", "BM_Memcpy", "memcpy", "")
      row("BM_Base64Decode", "BM_Memcpy", "memcpy", "")
      row("BM_MarshalPayload", "BM_Memcpy", "memcpy", "")
      row("BM_ParsePayload", "BM_Memcpy", "memcpy", "")
    }' "$csv"
  echo "(rate in bytes of the input; payload cases count the file bytes, base64 the raw bytes;"
  echo " DecryptInPlace, as get uses it, includes copying the text into the buffer it opens in)"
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
  maxrss() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }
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
# a hundred thousand drops stay slower. The server opens files by path, so it does not notice.
clear_store() { rm -rf "$kv_store" && mkdir -m 0755 "$kv_store"; }

# load_row CASE CONNS RATE P99_MS NGINX_RATE NOTE: one korvel row of the load table.
load_row() {
  printf '%-18s %6s %11.0f %6.2f ms %13.0f %8s  %s\n' "$1" "$2" "$3" "$4" "$5" \
    "$(ratio "$3" "$5")" "$6"
}

# synced_downloads DIR BEST_RATE NGINX_RATE: the 16-connection download runs again with drops
# that are on disk, not just in the page cache, and prints its row.
synced_downloads() {
  local dir=$1 best=$(( $2 / 4 )) ng=$3 rates=() p99s=() failed=0 rep rate p99 bad errors
  for ((rep = 0; rep < load_reps; rep++)); do
    "$helper" store-drops "$kv_store" $(( best * seconds * 3 / 2 + 1000 )) 1024 >"$dir/ids"
    sync -f "$kv_store"
    read -r rate p99 bad errors < <(wrk_run "$dir/wrk.out" "$kv_url" download.lua 16 "$dir/ids" \
                                      "$(wrk_threads 16)")
    rates+=("$rate"); p99s+=("$p99"); failed=$((failed + bad + errors))
    best=$((rate > best ? rate : best))
    clear_store
  done
  local down
  down=$(median "${rates[@]}")
  load_row "download, synced" 16 "$down" "$(median "${p99s[@]}")" "$ng" "$(failures "$failed")"
}

run_load() {
  echo "Server load (${seconds}s per run, $load_reps runs per case)..." >&2
  start_korvel load 10485760
  start_nginx
  local dir=$work/load conns rep best_down=0 ng16=0
  mkdir -p "$dir"
  # Names for nginx, shaped like drop IDs: it serves its one file whatever the name.
  printf '%08d-0000-4000-8000-000000000000\n' $(seq 1 1000) >"$dir/nginx-ids"
  echo
  echo "== 3. Server load: 1 KiB bodies, wrk ${seconds}s runs, median of $load_reps; ratio to nginx's static GET"
  hr
  printf '%-18s %6s %11s %9s %13s %8s  %s\n' case conns "req/s" "p99" "nginx req/s" ratio target
  for conns in 1 16 128; do
    local threads
    threads=$(wrk_threads "$conns")
    local ng_rates=() ng_p99s=() up_rates=() up_p99s=() down_rates=() down_p99s=()
    local failed_up=0 failed_down=0 failed_ng=0
    for ((rep = 0; rep < load_reps; rep++)); do
      local rate p99 bad errors count
      read -r rate p99 bad errors < <(wrk_run "$dir/wrk.out" "$ng_url" download.lua "$conns" \
                                        "$dir/nginx-ids" "$threads" cycle)
      ng_rates+=("$rate"); ng_p99s+=("$p99"); failed_ng=$((failed_ng + bad + errors))

      read -r rate p99 bad errors < <(wrk_run "$dir/wrk.out" "$kv_url/upload" upload.lua "$conns")
      up_rates+=("$rate"); up_p99s+=("$p99"); failed_up=$((failed_up + bad + errors))
      clear_store

      # Distinct drops: half again what the best rate seen so far needs (the first run has only
      # the upload rate to go by); more would only make the directory slower. Running out shows
      # as failed requests.
      count=$(( (up_rates[-1] > best_down ? up_rates[-1] : best_down) * seconds * 3 / 2 + 1000 ))
      "$helper" store-drops "$kv_store" "$count" 1024 >"$dir/ids"
      read -r rate p99 bad errors < <(wrk_run "$dir/wrk.out" "$kv_url" download.lua "$conns" \
                                        "$dir/ids" "$threads")
      down_rates+=("$rate"); down_p99s+=("$p99"); failed_down=$((failed_down + bad + errors))
      best_down=$((rate > best_down ? rate : best_down))
      clear_store
    done
    local ng up down
    ng=$(median "${ng_rates[@]}"); up=$(median "${up_rates[@]}"); down=$(median "${down_rates[@]}")
    local target_down="" target_up=""
    if [[ $conns == 16 ]]; then
      target_down=">= 0.5x, p99 < 5 ms"; target_up=">= 0.4x, p99 < 5 ms"
    fi
    printf '%-18s %6s %11.0f %6.2f ms %13s %8s  %s\n' "nginx static GET" "$conns" "$ng" \
      "$(median "${ng_p99s[@]}")" "" "" "$(failures "$failed_ng")"
    load_row "korvel download" "$conns" "$down" "$(median "${down_p99s[@]}")" "$ng" \
      "$target_down$(failures "$failed_down")"
    load_row "korvel upload" "$conns" "$up" "$(median "${up_p99s[@]}")" "$ng" \
      "$target_up$(failures "$failed_up")"
    [[ $conns != 16 ]] || ng16=$ng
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

for scenario in "${scenarios[@]}"; do
  case $scenario in
    micro) run_micro ;;
    cycle) run_cycle ;;
    load) run_load ;;
    memory) run_memory ;;
    *) die "unknown scenario: $scenario (micro, cycle, load, memory)" ;;
  esac
done
