#!/usr/bin/env bash
# Serves the plugin on a loopback port as a broker would, one plugin process
# per connection, runs one client command against it and stops the server.
# Usage: serve.sh PORT PLUGIN CONFIG LOG CLIENT [ARGS...]; the client sees PORT.
set -uo pipefail
port=$1 plugin=$2 config=$3 log=$4
shift 4

socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "EXEC:$plugin $config $log" &
server=$!

# Wait for the listening socket without connecting: a probe connection would
# start a plugin of its own.
hex=$(printf '%04X' "$port")
for _ in $(seq 200); do
  grep -q "^ *[0-9]*: 0100007F:$hex 00000000:0000 0A" /proc/net/tcp && break
  sleep 0.05
done

PORT=$port "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit "$status"
