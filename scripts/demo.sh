#!/usr/bin/env bash
# Installs, builds and runs tb-recover on a demo installation in ./demo:
# a generated config.json (random api_key, an agent_id, a fresh Ed25519 recovery
# authority key, this machine's host name), a stand-in systemctl (so the demo
# never touches the machine's real services), a site-relay lease with a small
# artifact, an installer in the cache, and tb-controller-sim on loopback as the
# management controller. Ctrl-C ends the service and the simulator.
#
# TB_BIN_DIR=<dir> skips the package set-up and the build and uses the binaries
# in <dir>; TB_DEMO_CONTROLLER_PORT picks the simulator's port (default 47790).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ -z "${TB_BIN_DIR:-}" ]; then
  bash scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target tb-recover tb-peer tb-controller-sim
  bin="$root/build/release/bin"
else
  bin=$(cd "$TB_BIN_DIR" && pwd)
fi
demo="$root/demo"
port=${TB_DEMO_CONTROLLER_PORT:-47790}
controller_url="http://127.0.0.1:$port"
mkdir -p "$demo/bin" "$demo/controller/scripts"

if [ ! -f "$demo/config.json" ]; then
  umask 077
  openssl genpkey -algorithm ed25519 -out "$demo/authority.key"
  pub=$(openssl pkey -in "$demo/authority.key" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')
  api_key=$(openssl rand -hex 24)
  agent_id=$(cat /proc/sys/kernel/random/uuid)
  cat > "$demo/config.json" <<JSON
{"api_key":"$api_key","agent_id":"$agent_id","hostname":"$(hostname)","recovery_authority_public_key":"$pub","server_url":"$controller_url"}
JSON
  umask 022
fi
# The relaying peer's key (the demo relays from this machine over loopback).
if [ ! -f "$demo/relayer.key" ]; then
  "$bin/tb-peer" keygen --out "$demo/relayer.key" > "$demo/relayer.pub"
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

cat > "$demo/controller/scripts/linux" <<'SH'
echo "demo rescue script ran on $(hostname) at $(date -u +%Y-%m-%dT%H:%M:%SZ) (it changes nothing)"
SH

# Fresh every start: the controller URL in config.json, the site-relay lease
# (one day), a three-chunk artifact, the installer cache, and demo/peer.env with
# the values the README's tb-peer commands use.
python3 - "$demo" "$controller_url" "$bin" <<'PY'
import datetime, hashlib, json, os, sys, uuid
demo, controller_url, bin_dir = sys.argv[1:4]
j = lambda *p: os.path.join(demo, *p)
cfg = json.load(open(j("config.json")))
if cfg.get("server_url") != controller_url:
    cfg["server_url"] = controller_url
    with open(j("config.json"), "w") as f:
        json.dump(cfg, f)

now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
os.makedirs(j("site-relay"), exist_ok=True)
idfile = j("site-relay", "artifact-id")
artifact = open(idfile).read().strip() if os.path.exists(idfile) else str(uuid.uuid4())
open(idfile, "w").write(artifact + "\n")
json.dump({"enabled": True, "lease_uuid": str(uuid.uuid5(uuid.NAMESPACE_URL, demo)),
           "lease_expires_at": (now + datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%SZ"), "site_id": 1},
          open(j("site-relay", "config.json"), "w"))
adir = j("site-relay", "chunks", artifact)
os.makedirs(adir, exist_ok=True)
data = os.urandom(2 * 1048576 + 300 * 1024)
chunks = [data[i:i + 1048576] for i in range(0, len(data), 1048576)]
for i, c in enumerate(chunks):
    open(os.path.join(adir, f"{i:08d}.chunk"), "wb").write(c)
sha = hashlib.sha256(data).hexdigest()
json.dump({"artifact_uuid": artifact, "content_sha256": sha, "chunk_count": len(chunks),
           "chunk_sha256": [hashlib.sha256(c).hexdigest() for c in chunks],
           "expires_at": int(now.timestamp()) + 86400, "cached_at": now.strftime("%Y-%m-%dT%H:%M:%SZ")},
          open(os.path.join(adir, "manifest.json"), "w"))

os.makedirs(j("cache"), exist_ok=True)
name, version = "tb-agent-linux-amd64", "1.3.31"
installer = os.urandom(4 * 1048576)
open(j("cache", f"{name}.{version}.bin"), "wb").write(installer)
json.dump({"cached_version": version,
           "platforms": {name: {"sha256": hashlib.sha256(installer).hexdigest(), "size": len(installer)}}},
          open(j("cache", "manifest.json"), "w"))

env = {"TB_PEER_API_KEY": cfg["api_key"], "TB_DEMO_HOSTNAME": cfg["hostname"], "TB_DEMO_AGENT_ID": cfg["agent_id"],
       "TB_DEMO_ARTIFACT": artifact, "TB_DEMO_ARTIFACT_SHA256": sha, "TB_DEMO_ARTIFACT_CHUNKS": str(len(chunks)),
       "TB_DEMO_INSTALLER": name}
fd = os.open(j("peer.env"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    f.write("# Values for the README's tb-peer commands: . demo/peer.env\n")
    for k, v in env.items():
        f.write(f"export {k}='{v}'\n")
    f.write(f"export PATH='{bin_dir}':\"$PATH\"\n")
PY

svc_pid=""
ctl_pid=""
cleanup() {
  trap - EXIT INT TERM
  for pid in $svc_pid $ctl_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $svc_pid $ctl_pid; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$bin/tb-controller-sim" --listen "127.0.0.1:$port" --api-key-file "$demo/config.json" --scripts "$demo/controller/scripts" \
  --results "$demo/controller/results.jsonl" --command-file "$demo/controller/command.json" \
  >> "$demo/controller/requests.log" 2>&1 &
ctl_pid=$!

echo "demo installation: $demo (binaries: $bin)"
echo "controller simulator: $controller_url (requests in demo/controller/requests.log)"
echo "try, in a second terminal:  . demo/peer.env && tb-peer health   (more in the README)"
TB_INSTALL_DIR="$demo" PATH="$demo/bin:$PATH" "$bin/tb-recover" &
svc_pid=$!
wait "$svc_pid"
