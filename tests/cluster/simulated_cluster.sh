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
#
# Slurm on the cluster, for any test that sources this file (after cluster_add_nodes):
# - cluster_start_slurm [CPUS]: munge on the hub and on every node (one key made for the cluster, a socket per node),
#   slurmctld on the hub (under the host name "hub" of a UTS namespace of its own) and slurmd on every node
#   (CPUS each, default 8), one partition "cluster" of them all; returns once every node is idle. Configuration,
#   key, sockets, spool, state and logs are in $CLUSTER_DIR/slurm: each node's own munge directory is bind-mounted
#   over the shared path inside its mount namespace only, and the host's /etc/slurm, /etc/munge and /etc/hosts are
#   never read or written;
# - cluster_slurm COMMAND...: a Slurm client (srun, sbatch, salloc, scancel, squeue, sinfo, ...) or any command that
#   calls one, run in the hub with the cluster's SLURM_CONF and munge socket: cluster_slurm srun -N4 -n8 prog;
# - cluster_srun ARGS...: cluster_slurm srun ARGS...;
# - cluster_slurm_jobs: the ids of the cluster's jobs that are not done yet, one a line;
# - cluster_slurm_idle: true once no job is left and no node runs a process of one (only munged and slurmd remain);
# - cluster_stop_slurm: ends every job and the daemons; cluster_down does it too.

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

# cluster_add_nodes N ROOT: nodes 1..N (N up to 250); ROOT an installed root, copied to every node as it is now and
# mounted over ROOT's own path there.
cluster_add_nodes() {
  local nodes=$1 root=$2 k pid
  # One /24 holds the nodes and the hub (.254); the kernel's neighbour tables here hold 250 namespaces.
  case $nodes in
    [1-9] | [1-9][0-9] | 1[0-9][0-9] | 2[0-4][0-9] | 250) ;;
    *) echo "cluster_add_nodes: from 1 to 250 nodes, not '$nodes'" >&2; return 1 ;;
  esac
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

CLUSTER_SLURM_DIR=""

# The cluster's slurm.conf: the hub as controller, nodes 1..N, no cgroups, accounting or MPI default, so that
# nothing of this machine's is needed. Ports are Slurm's own: the hub's network namespace has them free.
cluster_slurm_conf() {  # nodes cpus
  local dir=$CLUSTER_SLURM_DIR
  cat <<CONF
ClusterName=corvanecluster
SlurmctldHost=hub($CLUSTER_HUB_ADDRESS)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/spool/%n/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.%n.log
PlugStackConfig=$dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
SlurmdParameters=config_overrides
KillWait=5
InactiveLimit=0
MinJobAge=2
TmpFS=/tmp
PartitionName=cluster Nodes=node[1-$1] Default=YES MaxTime=INFINITE State=UP
CONF
  local k
  for ((k = 1; k <= $1; k++)); do echo "NodeName=node$k NodeAddr=$(cluster_node_address $k) CPUs=$2 State=UNKNOWN"; done
}

# cluster_slurm COMMAND...: in the hub, with the cluster's configuration (its munge socket named there).
cluster_slurm() { nsenter -t "$CLUSTER_HUB_PID" -n -- env SLURM_CONF="$CLUSTER_SLURM_DIR/slurm.conf" "$@"; }
cluster_srun() { cluster_slurm srun "$@"; }

# munged in the namespaces of pid (the hub's network namespace when pid is the hub), its files in DIR.
cluster_start_munged() {  # dir nsenter-options...
  local dir=$1
  shift
  nsenter "$@" -- munged -F --force --key-file="$CLUSTER_SLURM_DIR/munge.key" --socket="$CLUSTER_SLURM_DIR/munge/munge.socket" \
    --pid-file="$CLUSTER_SLURM_DIR/munge/munged.pid" --seed-file="$CLUSTER_SLURM_DIR/munge/munged.seed" \
    --log-file="$CLUSTER_SLURM_DIR/munge/munged.log" >"$dir/munged.out" 2>&1 </dev/null &
  disown $!
}

cluster_slurm_nodes_idle() {
  [ "$(cluster_slurm sinfo --noheader --responding --states=idle --format=%D 2>/dev/null)" = "${#CLUSTER_NODE_PIDS[@]}" ]
}

cluster_start_slurm() {
  local cpus=${1:-8} nodes=${#CLUSTER_NODE_PIDS[@]} dir k pid tries=0
  CLUSTER_SLURM_DIR=$CLUSTER_DIR/slurm
  dir=$CLUSTER_SLURM_DIR
  mkdir -p "$dir/state" "$dir/log" "$dir/munge" "$dir/hub"
  chmod 700 "$dir" "$dir/munge"
  (umask 077 && head -c 1024 /dev/urandom >"$dir/munge.key")
  cluster_slurm_conf "$nodes" "$cpus" >"$dir/slurm.conf"
  # slurmd loads a cgroup plugin whatever the other plugins are; v1 starts on a sysfs without cgroups mounted.
  echo "CgroupPlugin=cgroup/v1" >"$dir/cgroup.conf"
  : >"$dir/plugstack.conf"
  cluster_start_munged "$dir/hub" -t "$CLUSTER_HUB_PID" -n
  for ((k = 1; k <= nodes; k++)); do
    pid=${CLUSTER_NODE_PIDS[$((k - 1))]}
    mkdir -p "$dir/spool/node$k" "$CLUSTER_DIR/node$k/munge"
    chmod 700 "$CLUSTER_DIR/node$k/munge"
    nsenter -t "$pid" -m -- mount --bind "$CLUSTER_DIR/node$k/munge" "$dir/munge" || return 1
    cluster_start_munged "$CLUSTER_DIR/node$k" -t "$pid" -n -u -m
  done
  # slurmctld starts only where the host name is SlurmctldHost's.
  nsenter -t "$CLUSTER_HUB_PID" -n -- unshare --uts -- sh -c "hostname hub; exec slurmctld -D -i -f '$dir/slurm.conf'" \
    >"$dir/hub/slurmctld.out" 2>&1 </dev/null &
  disown $!
  for ((k = 1; k <= nodes; k++)); do
    nsenter -t "${CLUSTER_NODE_PIDS[$((k - 1))]}" -n -u -m -- slurmd -D -f "$dir/slurm.conf" \
      >"$CLUSTER_DIR/node$k/slurmd.out" 2>&1 </dev/null &
    disown $!
  done
  until cluster_slurm_nodes_idle; do
    tries=$((tries + 1))
    if [ $tries -gt 600 ]; then
      echo "cluster_start_slurm: the nodes did not become idle; slurmctld said:" >&2
      tail -n 20 "$dir/log/slurmctld.log" "$dir/hub/slurmctld.out" >&2 || true
      return 1
    fi
    sleep 0.2
  done
}

cluster_slurm_jobs() { cluster_slurm squeue --noheader --format=%i 2>/dev/null; }

# The processes of node k's namespaces that are not its holder, munged or slurmd: a job's, slurmstepd included.
cluster_job_processes_on() {  # k
  local holder=${CLUSTER_NODE_PIDS[$(($1 - 1))]} pid
  for pid in $(cluster_processes_of "$holder"); do
    [ "$pid" != "$holder" ] || continue
    case $(cat "/proc/$pid/comm" 2>/dev/null) in munged | slurmd | "") ;; *) echo "$pid" ;; esac
  done
}

cluster_slurm_idle() {
  local k
  [ -z "$(cluster_slurm_jobs)" ] || return 1
  for ((k = 1; k <= ${#CLUSTER_NODE_PIDS[@]}; k++)); do
    [ -z "$(cluster_job_processes_on $k)" ] || return 1
  done
}

cluster_stop_slurm() {
  [ -n "$CLUSTER_SLURM_DIR" ] || return 0
  local pid comm
  cluster_slurm scancel --full --quiet --partition=cluster 2>/dev/null || true
  for pid in $(cluster_processes_of "$CLUSTER_HUB_PID") $(for pid in "${CLUSTER_NODE_PIDS[@]}"; do cluster_processes_of "$pid"; done); do
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    case $comm in slurm* | munged | srun | sbatch | salloc) kill -KILL "$pid" 2>/dev/null || true ;; esac
  done
  CLUSTER_SLURM_DIR=""
}
