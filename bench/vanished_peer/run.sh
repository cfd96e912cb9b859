#!/usr/bin/env bash
# How long a volume call takes to fail when its peer vanishes without a
# word (a dropped route, a machine gone): the figures of the README's "No
# time limits". Runs on the host as root; needs ip (iproute2) and nft
# (nftables) there.
#
#   bench/vanished_peer/run.sh [BUILD_DIR...]     (default: build)
#   VANISH_CASES="answer idle"                     the cases to run
#
# For each build directory and each case, all at once: a client network
# namespace and a peer one joined by a veth pair, the fake volume service
# (testing/fakes/http_fake.py --volumes) in the peer's, and client.py in the
# client's, both inside the build root. When the client is ready, the peer
# drops every IP packet in and out (nftables; ARP still answers, as a
# router would), and the client's call takes as long as it takes to fail.
# Cases: "answer", the call waits for an answer the fake holds back;
# "idle", the call goes out on the connection an earlier call left
# behind. A run takes some minutes; each prints its log and the seconds
# from the peer's vanishing to the call's failure. BUILD_DIR paths must lie
# inside the checkout (the build root sees only it).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$repo/build")
for tool in ip nft; do
  command -v $tool >/dev/null || { echo "vanished_peer: needs $tool on the host" >&2; exit 1; }
done
out=$repo/build/vanished-peer
mkdir -p "$out"

run_one() {
  local build=$1 case=$2 n=$3
  # Names of this run's own; the addresses are private to its namespaces.
  local dir=$out/$$-$n-$case c=zv$$-$n-c p=zv$$-$n-p host=10.231.0.2
  rm -rf "$dir"
  mkdir -p "$dir"
  ip netns add $c
  ip netns add $p
  trap "ip netns del $c; ip netns del $p" EXIT
  ip link add $c netns $c type veth peer name $p netns $p
  ip -n $c addr add 10.231.0.1/24 dev $c
  ip -n $p addr add $host/24 dev $p
  for ns in $c $p; do ip -n $ns link set lo up; done
  ip -n $c link set $c up
  ip -n $p link set $p up

  # The fake serves until its stdin closes.
  mkfifo "$dir/fake.stdin"
  ip netns exec $p "$repo/tools/in-buildroot.sh" env PYTHONPATH="$build/pyproto:$repo/testing/fakes:$repo/testing" \
    python3 "$repo/testing/fakes/http_fake.py" --volumes --host $host --port 8080 \
    <"$dir/fake.stdin" >"$dir/fake.log" 2>&1 &
  local fake=$!
  trap "kill $fake 2>/dev/null || true; ip netns del $c; ip netns del $p" EXIT
  exec {keep}>"$dir/fake.stdin"
  until grep -q '^PORT' "$dir/fake.log"; do
    kill -0 $fake 2>/dev/null || { cat "$dir/fake.log" >&2; return 1; }
    sleep 0.1
  done

  ip netns exec $c "$repo/tools/in-buildroot.sh" env PYTHONPATH="$build/python:$build/pyproto:$repo/testing/fakes" \
    python3 "$repo/bench/vanished_peer/client.py" $case http://$host:8080 "$dir" >"$dir/client.log" 2>&1 &
  local client=$!
  until [ -e "$dir/ready" ]; do
    kill -0 $client 2>/dev/null || { cat "$dir/client.log" >&2; return 1; }
    sleep 0.02
  done
  ip netns exec $p nft -f - <<'RULES'
table inet vanish {
  chain in { type filter hook input priority -300; policy drop; }
  chain out { type filter hook output priority -300; policy drop; }
}
RULES
  date +%s.%N >"$dir/cut.tmp"
  mv "$dir/cut.tmp" "$dir/cut"
  wait $client || true
  exec {keep}>&-
  # The held answer may keep the fake waiting.
  for _ in $(seq 50); do kill -0 $fake 2>/dev/null || break; sleep 0.1; done
  kill $fake 2>/dev/null || true
  wait $fake || true
  echo "== $case, $build ($(date -u +%H:%M:%S))"
  cat "$dir/client.log"
}

n=0
pids=()
for build in "${builds[@]}"; do
  for case in ${VANISH_CASES:-answer idle}; do
    n=$((n + 1))
    run_one "$(cd "$build" && pwd)" $case $n &
    pids+=($!)
  done
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
