# A cluster of N nodes simulated on this machine, for bash scripts that source this file (as root):
# - a hub: a process holding a network namespace of its own with the bridge br0 at 10.213.0.254/24, where the
#   launcher, the receiver and the debuggers run (cluster_hub COMMAND...);
# - node k (1..N): a process holding new network, UTS and mount namespaces: hostname node<k>, address 10.213.0.<k>
#   on a veth joined to the hub's bridge, its own /tmp and /dev/shm, and its own copy of the root mounted over the
#   root's path; entered by pid (a mount namespace kept as a file could not be entered from the launcher's private
#   mount namespace);
# - $CLUSTER_DIR/node-shell HOST COMMAND...: the remote shell of the launchers (ssh's stand-in), which runs
#   COMMAND in HOST's namespaces; HOST is a node's address or name.
# Nothing is made in the machine's own network namespace and no file outside CLUSTER_DIR is touched: the bridge and
# the veths live in the hub's namespace, the addresses route nowhere else. cluster_down ends every process of every
# namespace the cluster made (the launchers' daemons detach from their parents) and with them the namespaces.

CLUSTER_SUBNET=10.213.0.0/24
CLUSTER_HUB_ADDRESS=10.213.0.254
CLUSTER_HUB_PID=""
CLUSTER_NODE_PIDS=()

cluster_node_address() { echo "10.213.0.$1"; }

# Waits until pid has exec'ed its holding sleep (its namespaces and mounts are then in place).
cluster_wait_holding() {
  local pid=$1 tries=0
  until [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sleep ]; do
    kill -0 "$pid" 2>/dev/null || return 1
    tries=$((tries + 1))
    [ $tries -lt 200 ] || return 1
    sleep 0.05
  done
}

# cluster_start_hub DIR: the hub; DIR is the cluster's own directory (made here).
cluster_start_hub() {
  CLUSTER_DIR=$1
  mkdir -p "$CLUSTER_DIR/hosts"
  unshare --net -- sleep infinity &
  CLUSTER_HUB_PID=$!
  disown $CLUSTER_HUB_PID  # ended by cluster_down, without the shell's word about it
  cluster_wait_holding "$CLUSTER_HUB_PID" || return 1
  nsenter -t "$CLUSTER_HUB_PID" -n sh -ec "ip link set lo up; ip link add br0 type bridge;
    ip addr add $CLUSTER_HUB_ADDRESS/24 dev br0; ip link set br0 up"
}

# cluster_add_nodes N ROOT: nodes 1..N; ROOT an installed root, copied to every node as it is now and mounted over
# ROOT's own path there.
cluster_add_nodes() {
  local nodes=$1 root=$2 k pid
  for ((k = 1; k <= nodes; k++)); do
    mkdir -p "$CLUSTER_DIR/node$k"
    cp -a "$root" "$CLUSTER_DIR/node$k/root"
    unshare --net --uts --mount --propagation private -- sh -ec "hostname node$k
      mount -t tmpfs -o mode=1777 tmpfs /tmp
      mount -t tmpfs -o mode=1777 tmpfs /dev/shm
      mount --bind '$CLUSTER_DIR/node$k/root' '$root'
      exec sleep infinity" &
    pid=$!
    disown $pid
    CLUSTER_NODE_PIDS+=("$pid")
    cluster_wait_holding "$pid" || return 1
    nsenter -t "$CLUSTER_HUB_PID" -n sh -ec "ip link add n$k type veth peer name eth0 netns $pid;
      ip link set n$k master br0; ip link set n$k up" || return 1
    nsenter -t "$pid" -n sh -ec "ip link set lo up; ip addr add $(cluster_node_address $k)/24 dev eth0;
      ip link set eth0 up" || return 1
    echo "$pid" >"$CLUSTER_DIR/hosts/$(cluster_node_address $k)"
    echo "$pid" >"$CLUSTER_DIR/hosts/node$k"
  done
  # ssh's stand-in: options before the host (-x, -q, ...) are ssh's and mean nothing here. Like ssh, the remote
  # command is one text for the node's shell, in a fresh environment.
  cat >"$CLUSTER_DIR/node-shell" <<SHELL
#!/bin/sh
while [ \$# -gt 0 ]; do case \$1 in -*) shift ;; *) break ;; esac; done
host=\$1
shift
pid=\$(cat "$CLUSTER_DIR/hosts/\$host" 2>/dev/null) || { echo "node-shell: no node \$host" >&2; exit 255; }
exec nsenter -t "\$pid" -n -u -m -- env -i PATH="$PATH" HOME="\${HOME:-/root}" USER="\$(id -un)" /bin/sh -c "\$*"
SHELL
  chmod 755 "$CLUSTER_DIR/node-shell"
}

cluster_up() { cluster_start_hub "$2" && cluster_add_nodes "$1" "$3"; }

# cluster_hub COMMAND...: COMMAND in the hub's network namespace (the machine's file system and hostname).
cluster_hub() { nsenter -t "$CLUSTER_HUB_PID" -n -- "$@"; }

# The processes in the network namespace of pid, the holder included.
cluster_processes_of() {
  local ns
  ns=$(readlink "/proc/$1/ns/net" 2>/dev/null) || return 0
  ns=${ns#net:[}
  find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/ns/net' -lname "net:?${ns%]}?" 2>/dev/null |
    cut -d/ -f3
}

# Ends every process of the cluster's namespaces, the holders last, and removes CLUSTER_DIR.
cluster_down() {
  local holder pids tries
  for holder in "${CLUSTER_NODE_PIDS[@]}" $CLUSTER_HUB_PID; do
    tries=0
    while pids=$(cluster_processes_of "$holder" | grep -vx "$holder") && [ -n "$pids" ]; do
      kill -STOP $pids 2>/dev/null || true
      kill -KILL $pids 2>/dev/null || true
      tries=$((tries + 1))
      [ $tries -lt 100 ] || break
      sleep 0.1
    done
    kill -KILL "$holder" 2>/dev/null || true
  done
  CLUSTER_NODE_PIDS=()
  CLUSTER_HUB_PID=""
  [ -z "${CLUSTER_DIR:-}" ] || rm -rf "$CLUSTER_DIR"
}
