#!/bin/bash
# The Slurm array script on a real single-node Slurm cluster: a slurm.conf
# for localhost written into a scratch folder, munged, slurmctld and slurmd
# started here on loopback ports and stopped at the end whatever happens.
# The array runs over eight small volumes of which one is broken; every
# keypoint file must equal that of a run by hand, the broken volume's task
# must fail alone with its message in its log, a second submission after
# one keypoint file is deleted must run only that volume (and the broken
# one) again, and a third with QUORVEX_RERUN=1 every volume.
#
# Needs root and Debian's slurm-wlm and munge; without them, or when the
# cluster does not come up, it says why on one line and exits 77 (skipped).
#
#   slurm_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$(realpath "$1")
source=$(realpath "$2")
SKIP=77

skip() {
    echo "SKIP: $*" | tr '\n' ' ' | sed 's/ *$//'
    echo
    exit $SKIP
}
. "$(dirname "$0")/test_lib.sh"

for command in munged slurmctld slurmd sbatch sinfo scontrol scancel; do
    command -v $command > /dev/null ||
        skip "$command is not installed (Debian: slurm-wlm, munge; make test installs them when run as root)"
done
[ "$(id -u)" = 0 ] || skip "slurmd must run as root to start jobs, and this test runs as $(id -un)"

# The cluster lives in namespaces of its own: a network with loopback alone,
# so nothing it opens is reachable from outside, and a process tree that the
# kernel ends with this script, so no daemon or job outlives the test even
# when the script is killed.
if [ -z "${QUORVEX_SLURM_ISOLATED:-}" ]; then
    unshare --net --pid --fork --mount-proc --kill-child -- true 2> /dev/null ||
        skip "cannot make a private network and process namespace: $(unshare --net --pid --fork --mount-proc -- true 2>&1)"
    # A second loopback address: getaddrinfo with AI_ADDRCONFIG, as Slurm
    # calls it, finds no IPv4 name at all where 127.0.0.1 is the only address.
    exec env QUORVEX_SLURM_ISOLATED=1 unshare --net --pid --fork --mount-proc --kill-child -- \
        bash -c 'ip link set lo up && ip addr add 127.0.0.2/32 dev lo && exec bash "$0" "$@"' "$0" "$@"
fi

scratch=$(mktemp -d -t quorvex-slurm.XXXXXX)
chmod 755 "$scratch"
daemons=()
# Every daemon started here is stopped, jobs first, and the scratch folder
# removed, however the test ends.
teardown() {
    if [ -n "${SLURM_CONF:-}" ] && [ -n "${controller_pid:-}" ]; then
        timeout 10 scancel --quiet --user=root > /dev/null 2>&1
    fi
    local pid
    for pid in "${daemons[@]}"; do kill -TERM "$pid" 2> /dev/null; done
    for pid in "${daemons[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2> /dev/null
        wait "$pid" 2> /dev/null
    done
    # Anything else still running here (a job step that outlived its slurmd)
    # ends with this script, the first process of the namespace.
    if [ "${KEEP_SCRATCH:-0}" = 1 ]; then echo "scratch kept in $scratch"; else rm -rf "$scratch"; fi
}
trap teardown EXIT
trap 'exit 130' INT TERM

# The last lines of a daemon's log, for a reason on one line.
log_tail() { tail -n 3 "$1" 2> /dev/null | tr '\n' ' ' | cut -c 1-400; }

# Slurm's usual ports, free in a network namespace of our own.
controller_port=6817
node_port=6818

# munge: a key of our own and a socket in the scratch folder (munged wants
# the socket's folder open to all, the key readable by root alone).
mkdir -m 755 "$scratch/munge"
head -c 1024 /dev/urandom > "$scratch/munge/munge.key"
chmod 400 "$scratch/munge/munge.key"
munge_socket=$scratch/munge/munge.socket
munged --foreground --socket="$munge_socket" --key-file="$scratch/munge/munge.key" \
    --pid-file="$scratch/munge/munged.pid" --log-file="$scratch/munge/munged.log" \
    --seed-file="$scratch/munge/munged.seed" > "$scratch/munge/stdout" 2>&1 &
daemons+=($!)
for _ in $(seq 50); do [ -S "$munge_socket" ] && break; sleep 0.1; done
[ -S "$munge_socket" ] || skip "munged did not start: $(cat "$scratch/munge/stdout") $(log_tail "$scratch/munge/munged.log")"

# The node as slurmd sees this machine (CPUs, sockets, cores, threads,
# memory), named localhost.
node_line=$(slurmd -C 2> /dev/null | head -n 1)
case $node_line in
    NodeName=*) ;;
    *) skip "slurmd -C does not describe this machine: $node_line" ;;
esac
node_line="NodeName=localhost NodeAddr=127.0.0.1 NodeHostname=localhost ${node_line#NodeName=* }"

mkdir -p "$scratch/slurm/state" "$scratch/slurm/spool" "$scratch/slurm/log"
export SLURM_CONF=$scratch/slurm/slurm.conf
cat > "$SLURM_CONF" << EOF
ClusterName=quorvex-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
CommunicationParameters=NoInAddrAny
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_socket
StateSaveLocation=$scratch/slurm/state
SlurmdSpoolDir=$scratch/slurm/spool
SlurmctldPidFile=$scratch/slurm/slurmctld.pid
SlurmdPidFile=$scratch/slurm/slurmd.pid
SlurmctldLogFile=$scratch/slurm/log/slurmctld.log
SlurmdLogFile=$scratch/slurm/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MinJobAge=600
$node_line State=UNKNOWN
PartitionName=quorvex Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
# No cgroups: processes are tracked through /proc and tasks are not bound.
cat > "$scratch/slurm/cgroup.conf" << EOF
CgroupPlugin=cgroup/v1
CgroupAutomount=no
ConstrainCores=no
ConstrainRAMSpace=no
ConstrainDevices=no
EOF

slurmctld -D -i > "$scratch/slurm/log/slurmctld.stdout" 2>&1 &
controller_pid=$!
daemons+=($controller_pid)
slurmd -D -N localhost > "$scratch/slurm/log/slurmd.stdout" 2>&1 &
daemons+=($!)

# Up when the node is idle.
state=""
for _ in $(seq 300); do
    state=$(timeout 5 sinfo --noheader --nodes=localhost --format=%t 2> /dev/null)
    [ "$state" = idle ] && break
    for pid in "${daemons[@]}"; do
        kill -0 "$pid" 2> /dev/null ||
            skip "a daemon stopped: slurmctld: $(log_tail "$scratch/slurm/log/slurmctld.log")" \
                "$(cat "$scratch/slurm/log/slurmctld.stdout") slurmd: $(log_tail "$scratch/slurm/log/slurmd.log")" \
                "$(cat "$scratch/slurm/log/slurmd.stdout")"
    done
    sleep 0.2
done
[ "$state" = idle ] ||
    skip "the node did not become idle (state '${state}'): slurmctld: $(log_tail "$scratch/slurm/log/slurmctld.log")" \
        "slurmd: $(log_tail "$scratch/slurm/log/slurmd.log")"

# The daemons listen on loopback only: the namespace has no other interface.
interfaces=$(ip -o link show | awk -F': ' '{ print $2 }' | tr '\n' ' ')
[ "$interfaces" = "lo " ] || fail "the cluster's network has interfaces other than loopback: $interfaces"
started_after=$SECONDS

# ---------------------------------------------------------------------------
# Eight volumes, the fifth broken; each good one by hand first.
cd "$scratch" || exit 1
export PATH="$build:$PATH"
mkdir scans logs
names=(v1 v2 v3 v4 broken v6 v7 v8)
for i in 0 1 2 3 5 6 7; do
    (cd scans && make_volume blobs $((24 + 2 * i)) 28 26 "${names[$i]}" --seed $((i + 3)) --count 10 --nifti > /dev/null) ||
        exit 1
done
printf 'not a volume\n' | gzip > scans/broken.nii.gz
for name in "${names[@]}"; do echo "$scratch/scans/$name.nii.gz"; done > volumes.txt
broken_message="Error: could not open input file: $scratch/scans/broken.nii.gz"
for name in "${names[@]}"; do
    [ "$name" = broken ] && continue
    mkdir -p "by_hand/$name"
    (cd "by_hand/$name" && quorvex "$scratch/scans/$name.nii.gz" "$name.key" > console.txt) ||
        fail "$name: the run by hand failed"
done

# submit RERUN: the whole array, waited for. Prints the job id.
submit() {
    local output
    output=$(QUORVEX_RERUN=$1 QUORVEX=$build/quorvex timeout 600 sbatch --parsable --wait --array=1-8 \
        --cpus-per-task=1 --mem=256M --chdir="$scratch" --output="$scratch/logs/quorvex-%A_%a.out" \
        "$source/tools/quorvex-slurm.sh" volumes.txt results 2> "$scratch/sbatch.err")
    echo "${output%%;*}"
}
# The state and exit code of every task: "N STATE EXIT" per line.
task_states() {
    local job=$1 task
    for task in $(seq 8); do
        scontrol --oneliner show job "${job}_$task" 2> /dev/null |
            sed -n "s/.* JobState=\([A-Z_]*\) .* ExitCode=\([0-9:]*\).*/$task \1 \2/p"
    done
}
mtime() { stat -c %.9Y "$1"; }

# check_run WHAT JOB KEPT...: the array's outcome; the volumes named KEPT
# must have been kept from an earlier run.
check_run() {
    local what=$1 job=$2
    shift 2
    [ -n "$job" ] || { fail "$what: sbatch gave no job id: $(cat sbatch.err)"; return; }
    local states expected=""
    states=$(task_states "$job")
    local i
    for i in $(seq 8); do
        if [ "$i" = 5 ]; then expected+="$i FAILED 1:0"$'\n'; else expected+="$i COMPLETED 0:0"$'\n'; fi
    done
    [ "$states" = "${expected%$'\n'}" ] ||
        fail "$what: tasks ended as $(echo "$states" | tr '\n' ',') instead of all COMPLETED but task 5 FAILED 1:0"
    for i in $(seq 8); do
        local name=${names[$((i - 1))]} log=logs/quorvex-${job}_$i.out
        [ -f "$log" ] || { fail "$what: task $i wrote no log"; continue; }
        if [ "$name" = broken ]; then
            grep -q "^FAILED $scratch/scans/broken.nii.gz (status 255, see $scratch/results/work/broken/console.txt): $broken_message\$" \
                "$log" || fail "$what: the broken task's log lacks its message: $(cat "$log")"
            [ ! -e results/keys/broken.key ] || fail "$what: the broken volume has a keypoint file"
            continue
        fi
        cmp -s "by_hand/$name/$name.key" "results/keys/$name.key" || fail "$what: keys/$name.key differs from the run by hand"
        local verdict="ok     "
        case " $* " in *" $name "*) verdict="kept   " ;; esac
        grep -q "^$verdict$scratch/scans/$name.nii.gz\$" "$log" || fail "$what: task $i's log is not '$verdict...': $(cat "$log")"
    done
    [ "$(cat results/failed.txt 2> /dev/null)" = "$scratch/scans/broken.nii.gz"$'\t'"$broken_message" ] ||
        fail "$what: failed.txt is not the broken volume and its message: $(cat results/failed.txt 2> /dev/null)"
    [ "$(ls -A results/keys | tr '\n' ' ')" = "v1.key v2.key v3.key v4.key v6.key v7.key v8.key " ] ||
        fail "$what: keys/ holds $(ls -A results/keys | tr '\n' ' ')"
}

# A first submission makes everything.
first=$(submit 0)
check_run "first submission" "$first"
cmp -s by_hand/v2/console.txt results/work/v2/console.txt || fail "first submission: v2's console output differs"
grep -q 'Extracting features' results/work/broken/console.txt || fail "first submission: the broken volume's console output is missing"

# A second after one keypoint file is lost runs that volume alone (and the
# broken one again): the others keep their files, to the nanosecond.
declare -A before
for name in "${names[@]}"; do [ -f "results/keys/$name.key" ] && before[$name]=$(mtime "results/keys/$name.key"); done
rm results/keys/v3.key
second=$(submit 0)
check_run "second submission" "$second" v1 v2 v4 v6 v7 v8
for name in v1 v2 v4 v6 v7 v8; do
    [ "$(mtime "results/keys/$name.key")" = "${before[$name]:-}" ] || fail "second submission: $name.key was rewritten"
done

# A third with QUORVEX_RERUN=1 runs every volume again.
for name in "${names[@]}"; do [ -f "results/keys/$name.key" ] && before[$name]=$(mtime "results/keys/$name.key"); done
third=$(submit 1)
check_run "submission with QUORVEX_RERUN=1" "$third"
for name in v1 v2 v3 v4 v6 v7 v8; do
    [ "$(mtime "results/keys/$name.key")" != "${before[$name]:-}" ] || fail "rerun: $name.key was not rewritten"
done

if [ "$failures" -ne 0 ]; then
    echo "--- slurmctld.log"; tail -n 20 "$scratch/slurm/log/slurmctld.log"
    echo "--- slurmd.log"; tail -n 20 "$scratch/slurm/log/slurmd.log"
    exit 1
fi
echo "Slurm: jobs $first, $second and $third on a single-node cluster: ok" \
    "(cluster up in ${started_after} s, all in ${SECONDS} s)"
