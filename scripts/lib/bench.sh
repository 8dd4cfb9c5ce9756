# Shared by the benchmark scripts: cores, processes, ports and wrk.
# shellcheck shell=bash

die() { echo "bench: $*" >&2; exit 1; }

# 1000 connections need that many descriptors in wrk and in each server.
raise_open_files() {
  if ! ulimit -n 65536 2>/dev/null; then
    ulimit -n "$(ulimit -Hn)"
    echo "bench: could not raise the open-file limit to 65536; using $(ulimit -n)" >&2
  fi
}

# The binary under test: $KELTO_BIN, or a fresh Release build.
kelto_binary() {
  local bin
  if [ -n "${KELTO_BIN:-}" ]; then
    bin=$(realpath "$KELTO_BIN")
  else
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELTO_TESTS=OFF >/dev/null
    ninja -C build/release kelto >&2
    bin=$PWD/build/release/src/kelto
  fi
  [ -x "$bin" ] || die "no executable at $bin"
  echo "$bin"
}

expand_cpus() {  # "0-3,8" -> "0 1 2 3 8"
  local part c out=() parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      for ((c = ${part%-*}; c <= ${part#*-}; c++)); do out+=("$c"); done
    else
      out+=("$part")
    fi
  done
  echo "${out[@]}"
}
join_by_comma() { local IFS=,; echo "$*"; }

# Sets server_cpus/server_set (the server under test), load_cpus/load_set/threads (wrk), and with
# an argument N > 0 also side_cpus/side_set (N cores for a helper server such as the database;
# "rest": all the cores left, at least 4 wanted). This script and its samplers move to what is
# left, or share the helper's cores when nothing is.
split_cores() {
  local nside=$1 ncpu nserver rest side_takes_rest=0
  [ "$nside" = rest ] && nside=4 side_takes_rest=1
  nproc_count=$(nproc)
  read -ra cpus <<<"$(expand_cpus "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)")"
  ncpu=${#cpus[@]}
  if [ -n "${BENCH_SERVER_CORES:-}" ]; then
    nserver=$BENCH_SERVER_CORES
  elif [ "$ncpu" -ge $((8 + nside)) ]; then
    nserver=4
  else
    nserver=$((ncpu / (2 + (nside > 0))))
  fi
  [ "$nserver" -ge 1 ] || nserver=1
  [ "$nserver" -le "$ncpu" ] || nserver=$ncpu
  server_cpus=("${cpus[@]:0:nserver}")
  load_cpus=("${cpus[@]:nserver:4}")
  side_cpus=()
  if [ "$nside" -gt 0 ]; then
    [ "$side_takes_rest" = 1 ] && nside=$ncpu
    side_cpus=("${cpus[@]:nserver+${#load_cpus[@]}:nside}")
    [ ${#side_cpus[@]} -gt 0 ] || side_cpus=("${load_cpus[@]}")
  fi
  rest=("${cpus[@]:nserver+${#load_cpus[@]}+${#side_cpus[@]}}")
  if [ ${#load_cpus[@]} -eq 0 ]; then
    # A single CPU cannot be split: measure anyway, but say so.
    load_cpus=("${server_cpus[@]}")
    echo "bench: WARNING only one CPU; wrk shares it with the server" >&2
  fi
  server_set=$(join_by_comma "${server_cpus[@]}")
  load_set=$(join_by_comma "${load_cpus[@]}")
  side_set=$(join_by_comma "${side_cpus[@]}")
  threads=${#load_cpus[@]}
  # Keep this script, its samplers and curl off the measured cores.
  if [ ${#rest[@]} -gt 0 ]; then
    taskset -cp "$(join_by_comma "${rest[@]}")" $$ >/dev/null
  elif [ ${#side_cpus[@]} -gt 0 ]; then
    taskset -cp "$side_set" $$ >/dev/null
  fi
}

# Steal over a span, from /proc/stat's "cpu" lines: user nice system idle iowait irq softirq steal.
cpu_times() { awk -v want="$1" '$1 == want {print $2+$3+$4+$5+$6+$7+$8+$9, $9}' /proc/stat; }
steal_pct() {  # before-total before-steal after-total after-steal
  awk -v t0="$1" -v s0="$2" -v t1="$3" -v s1="$4" \
    'BEGIN { d = t1 - t0; if (d > 0) printf "%.2f", 100 * (s1 - s0) / d; else print "n/a" }'
}

cpus_times() {  # cpu... -> "total steal" summed over those CPUs
  local c
  for c in "$@"; do cpu_times "cpu$c"; done | awk '{t += $1; s += $2} END {print t + 0, s + 0}'
}
# Steal of one run, machine-wide and on the server's cores: mark=$(steal_mark) before it,
# $(steal_since "$mark") after -> "machine% server%".
steal_mark() { echo "$(cpu_times cpu) $(cpus_times "${server_cpus[@]}")"; }
steal_since() {
  local a b
  read -ra a <<<"$1"
  read -ra b <<<"$(steal_mark)"
  echo "$(steal_pct "${a[0]}" "${a[1]}" "${b[0]}" "${b[1]}")" \
    "$(steal_pct "${a[2]}" "${a[3]}" "${b[2]}" "${b[3]}")"
}

# CPU used by processes (all their threads), from /proc/<pid>/stat utime + stime.
clock_ticks=$(getconf CLK_TCK)
cpu_ticks() {  # pid... -> clock ticks summed; a pid that is gone counts 0
  local pid
  # The command name in parentheses may hold spaces: count fields after it.
  for pid in "$@"; do sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null || true; done |
    awk '{t += $12 + $13} END {print t + 0}'
}
context_switches() {  # pid -> voluntary + involuntary switches of all its live threads
  cat "/proc/$1"/task/*/status 2>/dev/null | awk '/ctxt_switches:/ {n += $2} END {print n + 0}'
}

stop_pid() {  # pid, seconds to wait after SIGTERM before SIGKILL
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < $2 * 10; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Below the ephemeral range (32768-60999), so that outgoing connections cannot take it meanwhile.
free_port() {  # a loopback port nothing listens on, other than $1
  local p i
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % 12000))
    [ "$p" != "${1:-}" ] && port_free "$p" && { echo "$p"; return 0; }
  done
  return 1
}
wait_ready() {  # url pid [curl option...]
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$2" 2>/dev/null || return 1
    curl -fsS -o /dev/null --max-time 1 "${@:3}" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
vm_field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status" 2>/dev/null || true; }

# The programs of bench/ that the scripts set against kelto, built in $BENCH_BUILD_DIR; each sets
# the path of its program.
bench_build_dir() { realpath -m "${BENCH_BUILD_DIR:-build/bench}"; }
build_db_client() {
  local build
  build=$(bench_build_dir)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELTO_BENCH=ON -DKELTO_TESTS=OFF \
    >/dev/null
  ninja -C "$build" db_client >&2
  db_client=$build/bench/db_client
}
build_go_peer() {
  command -v go >/dev/null || die "go is missing (Debian package golang-go)"
  go_peer=$(bench_build_dir)/bench/go_peer
  mkdir -p "${go_peer%/*}"
  # Debian ships the Go libraries as GOPATH sources, some without go.mod: no module mode.
  (cd bench/go_peer && GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS='' go build -o "$go_peer" .)
}
# The Go peer giving the answers in the files curl -i wrote; more flags for GET /health. Sets
# go_pid.
start_go_peer() {  # cpus port options-answer [flag...]
  taskset -c "$1" "$go_peer" -listen "127.0.0.1:$2" -options "$3" "${@:4}" >/dev/null \
    2>"$tmp/go_peer.err" &
  go_pid=$!
}
# What two servers giving the same answer share: the status line, the headers but Date and
# X-Request-ID, which change with each answer (sorted: servers order them differently), the
# body. Of a file curl -i wrote.
answer_shape() {
  local text
  text=$(tr -d '\r' <"$1")
  head -n1 <<<"$text"
  sed -n '2,/^$/p' <<<"$text" | grep -vi -e '^date:' -e '^x-request-id:' -e '^$' | LC_ALL=C sort
  sed '1,/^$/d' <<<"$text"
}

# Keeps in the associative array named $1, under the key $2, the run $3 when its first field
# (its rate) beats that of the run kept there.
keep_best() {
  local -n kept=$1
  local best rate
  read -r best _ <<<"${kept[$2]:-0}"
  read -r rate _ <<<"$3"
  if awk -v r="$rate" -v b="$best" 'BEGIN { exit !(r > b) }'; then kept[$2]=$3; fi
}
run_wrk() {  # url conns seconds [lua] -> wrk output on stdout
  local args=(-t"$threads" -c"$2" -d"$3"s --latency)
  [ -n "${4:-}" ] && args+=(-s "$4")
  # Bounded: wrk stops itself after the duration; timeout is a backstop.
  timeout --kill-after=5 $(($3 + 30)) taskset -c "$load_set" wrk "${args[@]}" "$1"
}
parse_wrk() {  # file -> "req/s p99_ms errors"
  awk '
    function ms(v,  n) {
      n = v + 0
      if (v ~ /us$/) return n / 1000
      if (v ~ /ms$/) return n
      if (v ~ /m$/) return n * 60000
      if (v ~ /s$/) return n * 1000
      return n
    }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Socket errors:/ { gsub(/,/, ""); err += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { err += $NF }
    END { printf "%s %s %d\n", (rps == "" ? "0" : rps), (p99 == "" ? "nan" : p99), err }
  ' "$1"
}
