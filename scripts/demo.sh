#!/usr/bin/env bash
# Installs, builds and runs tb-recover on a demo installation in ./demo:
# a generated config.json (random api_key, an agent_id, a fresh Ed25519 recovery
# authority key, this machine's host name) and a stand-in systemctl, so the demo
# never touches the machine's real services. Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tb-recover

demo="$root/demo"
mkdir -p "$demo/bin"
if [ ! -f "$demo/config.json" ]; then
  umask 077
  openssl genpkey -algorithm ed25519 -out "$demo/authority.key"
  pub=$(openssl pkey -in "$demo/authority.key" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')
  api_key=$(openssl rand -hex 24)
  agent_id=$(cat /proc/sys/kernel/random/uuid)
  cat > "$demo/config.json" <<JSON
{"api_key":"$api_key","agent_id":"$agent_id","hostname":"$(hostname)","recovery_authority_public_key":"$pub"}
JSON
  umask 022
fi
cat > "$demo/bin/systemctl" <<'SH'
#!/bin/sh
# Demo stand-in for systemctl: tb-agent is "active" and restarts succeed.
echo "$(date '+%H:%M:%S') systemctl $*" >> "$(dirname "$0")/../systemctl.log"
case "$1" in
  is-active) [ "$2" = tb-agent ] && { echo active; exit 0; }; echo inactive; exit 3;;
  restart) exit 0;;
esac
exit 1
SH
chmod 755 "$demo/bin/systemctl"

echo "demo installation: $demo (binary: $root/build/release/bin/tb-recover)"
echo "try: curl -s http://127.0.0.1:47778/health"
export TB_INSTALL_DIR="$demo"
export PATH="$demo/bin:$PATH"
exec "$root/build/release/bin/tb-recover"
