#!/usr/bin/env bash
# The Debian package of this build, as an operator would use it: packed by cpack and unpacked
# into a scratch root; its unit passes systemd-analyze verify; its database scripts load into
# a scratch database; its binary, started from its data directory with the example settings
# under the test's own, serves the health probes and the installed files and stops cleanly.
# Usage: package_test.sh <cpack> <CPackConfig.cmake> <fixture's connection.env> <source dir>
set -euo pipefail
cpack=$1 config=$2 connection=$3 source=$4
work=$(mktemp -d)
root=$work/root
share=$root/usr/share/kelto
server_pid='' database=''

failures=0
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}

while IFS='=' read -r name value; do
  case "$name" in DB_HOST | DB_PORT | DB_USER | DB_PASSWORD | DB_NAME) declare "$name=$value" ;; esac
done <"$connection"

# The password goes through the client's environment only, never its command line.
sql() { MYSQL_PWD=$DB_PASSWORD mariadb --no-defaults --protocol=TCP -h "$DB_HOST" -P "$DB_PORT" \
  -u "$DB_USER" "$@"; }

cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    for _ in $(seq 150); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [ -z "$database" ] || sql "$DB_NAME" -e "DROP DATABASE IF EXISTS \`$database\`" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Runs `command...`, showing its output only when it fails.
quietly() {
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; return 1; }
}

quietly "$cpack" --config "$config" -G DEB -B "$work/out"
debs=("$work"/out/*.deb)
if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "want one .deb, cpack made: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
dpkg-deb -x "$deb" "$root"
binary=$root/usr/bin/kelto

# Every library the binary names comes from a package that Depends lists.
depends=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n' | sed 's/^ *//; s/[ (:].*//')
owner() {
  local path=$1
  for candidate in "$path" "${path#/usr}" "/usr$path"; do
    dpkg-query -S "$candidate" 2>/dev/null | sed -n '1s/[:,].*//p' | grep . && return 0
  done
  return 1
}
for lib in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  path=$(ldd "$binary" | awk -v lib="$lib" '$1 == lib { print $3 }')
  if ! package=$(owner "$path"); then
    fail "no installed package holds $lib ($path)"
  elif ! grep -qxF "$package" <<<"$depends"; then
    fail "$lib comes from $package, which Depends does not list: $(dpkg-deb -f "$deb" Depends)"
  fi
done

# Offline, against the unpacked root, with the host's targets that the unit's default
# dependencies name. A setting systemd ignores is only a warning, so any output fails too.
unit=$root/usr/lib/systemd/system/kelto.service
mkdir -p "$root/usr/local/lib/systemd/system"
cp /usr/lib/systemd/system/*.target "$root/usr/local/lib/systemd/system/"
if ! verified=$(systemd-analyze verify --root="$root" "$unit" 2>&1) || [ -n "$verified" ]; then
  fail "systemd-analyze verify: $verified"
fi

database="${DB_NAME}_package_$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
sql "$DB_NAME" -e "CREATE DATABASE \`$database\` CHARACTER SET utf8mb4"
for script in schema.sql seed.sql; do
  quietly sql "$database" <"$share/db/$script"
done

# A free loopback port below the kernel's ephemeral range, which no helper binding port 0 takes.
port=$(python3 -c '
import random, socket
first = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(100):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", random.randrange(10000, max(first, 10001))))
        except OSError:
            continue
        print(probe.getsockname()[1])
        break
else:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        print(probe.getsockname()[1])')

# The example's settings, then the test's, which win as later assignments do.
mapfile -t example < <(grep -E '^[A-Z_]+=' "$root/usr/share/doc/kelto/kelto.env.example")
settings=("${example[@]}" SERVER_HOST=127.0.0.1 SERVER_PORT="$port" DB_HOST="$DB_HOST"
  DB_PORT="$DB_PORT" DB_USER="$DB_USER" DB_PASSWORD="$DB_PASSWORD" DB_NAME="$database"
  AUTH_JWT_SECRET=package-test-secret)
# Sanitizer settings of the test run apply to the server too.
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -z "${!name:-}" ] || settings+=("$name=${!name}")
done
(cd "$share" && exec env -i PATH=/usr/bin:/bin "${settings[@]}" "$binary") \
  >"$work/stdout.log" 2>"$work/stderr.log" </dev/null &
server_pid=$!

# Prints the status (000: no answer) and leaves the body in $work/body.
get() {
  curl -s --noproxy '*' --max-time 10 -o "$work/body" -w '%{http_code}' \
    "http://127.0.0.1:$port$1" || true
}

for _ in $(seq 300); do
  kill -0 "$server_pid" 2>/dev/null || break
  [ "$(get /health)" = 000 ] || break
  sleep 0.1
done
if ! kill -0 "$server_pid" 2>/dev/null; then
  status=0
  wait "$server_pid" || status=$?
  server_pid=''
  echo "kelto ended with status $status before answering; its stderr:" >&2
  cat "$work/stderr.log" >&2
  exit 1
fi

# A GET path without a route of its own gets the front end's entry page, also with a 200.
for probe in /health /ready; do
  answer=$(get "$probe")
  if [ "$answer" != 200 ]; then
    fail "GET $probe: $answer: $(head -c 300 "$work/body")"
  elif cmp -s "$work/body" "$source/assets/public/dist/index.html"; then
    fail "GET $probe: the front end's entry page, so the server has no such route"
  fi
done

# The installed files, served from the working directory the unit gives the server.
while read -r path file; do
  answer=$(get "$path")
  if [ "$answer" != 200 ]; then
    fail "GET $path: $answer"
  elif ! cmp -s "$work/body" "$source/$file"; then
    fail "GET $path: not the bytes of $file"
  fi
done <<'FILES'
/ assets/public/dist/index.html
/js/router.js assets/public/dist/js/router.js
/favicon.ico assets/public/img/favicon.ico
/swagger/assets app/api/swagger/assets/index.html
FILES

# The example's values are all ones the server takes.
refused=$(grep -E ' env [A-Za-z_]+: ' "$work/stderr.log" || true)
[ -z "$refused" ] || fail "settings of the example refused: $refused"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=''
if [ "$status" != 0 ]; then
  fail "kelto exited with status $status after SIGTERM; its stderr:"
  cat "$work/stderr.log" >&2
fi

sql "$DB_NAME" -e "DROP DATABASE \`$database\`"
database=''

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "package $(basename "$deb"): installed layout, unit and server all good"
