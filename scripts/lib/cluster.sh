# Shared by scripts/cluster, scripts/bench-cluster and the cluster tests: the load balancer's
# settings and the order in which Galera nodes start.
# shellcheck shell=bash

# The user the load balancer's database check signs in as: no password, no privileges
# (scripts/galera creates it in a new cluster).
cluster_check_user=kelto_check

hex_of() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
# A MySQL packet around a payload given in hex: 3-byte little-endian length, sequence number.
mysql_packet() {  # sequence hex-payload
  local n=$((${#2} / 2))
  printf '%02x%02x%02x%02x%s' $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) "$1" "$2"
}

# tcp-check rules that speak the MySQL protocol: sign in as the check user, ask the node's state
# and pass only when it is Synced. A plain connect or mysql-check would keep a node UP that is a
# donor, still joining, or cut off from the others, and answers every query with error 1047.
galera_check_rules() {
  # The handshake response: capabilities protocol 4.1, long password and secure connection;
  # max packet 16 MB; charset utf8; 23 bytes of filler; the user, NUL-ended; an empty password
  # (an auth response of length 0).
  local caps=01820000 max_packet=00000001 charset=21 filler login query
  filler=$(printf '00%.0s' {1..23})
  login=$(mysql_packet 1 "$caps$max_packet$charset$filler$(hex_of "$cluster_check_user")0000")
  query=$(mysql_packet 0 "03$(hex_of "SHOW STATUS LIKE 'wsrep_local_state_comment'")")
  cat <<RULES
    option tcp-check
    tcp-check connect
    # The greeting: any length, sequence 0, protocol 10.
    tcp-check expect rbinary ^[0-9A-F]{6}000A comment greeting
    tcp-check send-binary $login comment login
    # OK packet, sequence 2.
    tcp-check expect binary 0700000200 comment signed-in
    # The quit right behind the query: the node closes once it has answered, so that an answer
    # without the value fails at once instead of waiting for more until the check times out.
    tcp-check send-binary $query$(mysql_packet 0 01) comment state
    # The value as a length-encoded string: 6, "Synced" (Donor/Desynced, Joined, … fail).
    tcp-check expect rbinary 0653796E636564 comment synced
RULES
}

# Writes a load balancer's settings to <file>: HTTP on <http-address> (host:port) to the kelto
# instances on <kelto-ports>, sent only to those whose GET /ready answers 200; the instances'
# database connections on 127.0.0.1:<db-port> to the Galera nodes on <node-ports>, least
# connections first, sent only to Synced nodes; the statistics page on 127.0.0.1:<stats-port>
# (0: none). Ports are comma-separated.
cluster_haproxy_config() {  # file http-address db-port stats-port kelto-ports node-ports
  local file=$1 http=$2 db_port=$3 stats_port=$4 i port
  {
    cat <<CFG
# Written by scripts/lib/cluster.sh.
global
    maxconn 4000

defaults
    timeout connect 2s
    timeout check 2s
    # A connection that could not be made is tried again, on another server when one is UP.
    retries 3
    option redispatch 1

frontend portal
    mode http
    bind $http
    option forwardfor
    # kelto closes idle keep-alive connections after 60 s; translations may take 300 s.
    timeout client 65s
    timeout http-request 10s
    default_backend kelto

backend kelto
    mode http
    balance roundrobin
    timeout server 330s
    # Only a request that never reached an instance is sent again: the others may have written.
    retry-on conn-failure
    option httpchk GET /ready
    http-check expect status 200
    default-server inter 1s fall 2 rise 2
CFG
    i=0
    for port in ${5//,/ }; do
      i=$((i + 1))
      echo "    server kelto$i 127.0.0.1:$port check"
    done
    cat <<CFG

listen database
    mode tcp
    bind 127.0.0.1:$db_port
    balance leastconn
    # The instances keep pooled connections for up to an hour (ConnMaxLifetime).
    timeout client 2h
    timeout server 2h
$(galera_check_rules)
    # Connections to a node marked down are cut, so that the instances reconnect to another.
    default-server inter 1s fall 2 rise 2 on-marked-down shutdown-sessions
CFG
    i=0
    for port in ${6//,/ }; do
      i=$((i + 1))
      echo "    server node$i 127.0.0.1:$port check"
    done
    if [ "$stats_port" != 0 ]; then
      cat <<CFG

listen stats
    mode http
    bind 127.0.0.1:$stats_port
    timeout client 65s
    stats enable
    stats uri /
    stats refresh 2s
CFG
    fi
  } >"$file"
}

# Starts Galera nodes, each given as one argument "<dir> <port> <galera-port> <ist-port>
# <sst-port> [<cpus>]" (cpus: a taskset list to run it on), their index their place in the
# list, and returns once all are Synced. A new cluster starts from the first node. Data that a
# clean stop left behind starts from the node stopped last (safe_to_bootstrap), then the others
# join it and catch up. When every node stopped without a clean shutdown (killed, power lost),
# none may start a new cluster: all start together and re-form the last one (pc.recovery).
galera_start_nodes() {
  local layouts=("$@") peers="" first=-1 fresh=1 i dir gport failed=0 pids=()
  for i in "${!layouts[@]}"; do
    read -r dir _ gport _ <<<"${layouts[i]}"
    peers+="${peers:+,}$gport"
    [ -d "$dir/data/mysql" ] && fresh=0
    grep -qs '^safe_to_bootstrap: *1' "$dir/data/grastate.dat" && first=$i
  done
  [ "$fresh" = 1 ] && first=0
  if [ "$first" -ge 0 ]; then
    galera_start_node "$first" "$peers" "${layouts[first]}" --new-cluster
    for i in "${!layouts[@]}"; do
      [ "$i" = "$first" ] || galera_start_node "$i" "$peers" "${layouts[i]}"
    done
    return 0
  fi
  echo "No node was stopped cleanly: starting all of them to re-form the cluster."
  for i in "${!layouts[@]}"; do
    galera_start_node "$i" "$peers" "${layouts[i]}" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || failed=1; done
  return "$failed"
}

galera_start_node() {  # place peers layout [--new-cluster]
  local layout prefix=()
  read -ra layout <<<"$3"
  [ ${#layout[@]} -lt 6 ] || prefix=(taskset -c "${layout[5]}")
  "${prefix[@]}" "$(dirname "${BASH_SOURCE[0]}")/../galera" start "${layout[0]}" "$(($1 + 1))" \
    "${layout[@]:1:4}" "$2" "${@:4}"
}
