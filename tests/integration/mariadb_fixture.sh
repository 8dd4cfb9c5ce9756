#!/usr/bin/env bash
# Owns the throw-away MariaDB server of one build's integration tests.
# Usage: mariadb_fixture.sh start <dir>   start a server on a free port, create the test
#                                         database and user, write <dir>/connection.env
#        mariadb_fixture.sh stop <dir>    stop it and remove <dir>
set -euo pipefail
mariadb="$(cd "$(dirname "$0")/../.." && pwd)/scripts/mariadb"

start() {
  local dir=$1 port password
  "$mariadb" stop "$dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  password=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
  "$mariadb" start "$dir" "$port"
  # Each test makes its own kelto_test_* database, which the user may create and drop.
  "$mariadb" database "$dir" kelto_test kelto "$password"
  # Rows read per table (information_schema.TABLE_STATISTICS), for tests that count reads.
  mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot -e 'SET GLOBAL userstat = ON'
  cat >"$dir/connection.env" <<ENV
DB_HOST=127.0.0.1
DB_PORT=$port
DB_USER=kelto
DB_PASSWORD=$password
DB_NAME=kelto_test
ENV
}

case "${1:-}:$#" in
  start:2) start "$2" ;;
  stop:2) "$mariadb" stop "$2" && rm -rf "$2" ;;
  *) echo "usage: $0 start|stop <dir>" >&2; exit 2 ;;
esac
