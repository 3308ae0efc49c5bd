#!/usr/bin/env bash
# Installs the dependencies, builds the server (not the tests) and runs it in
# the foreground; the arguments are the server's switches and database
# files. Without arguments it serves the demo database
# $ORV_BUILD_DIR/demo/demo.odb, made first (by orvmkdb) when it is absent,
# over TCP/IP on the loopback (port 2638, or the first free one from 49152);
# the demo's DBA password is made at random into $ORV_BUILD_DIR/demo/dba-password
# (readable by its owner only).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" orv_server
if [ $# -eq 0 ]; then
  demo="$build/demo/demo.odb"
  password="$build/demo/dba-password"
  if [ ! -e "$demo" ]; then
    mkdir -p "$build/demo"
    (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$password")
    "$build/bin/orvmkdb" --dba-password-file "$password" "$demo"
    echo "The demo database's DBA password is in $password"
  fi
  set -- -x "tcpip(MyIP=127.0.0.1)" "$demo"
fi
exec "$build/bin/orvsrv" "$@"
