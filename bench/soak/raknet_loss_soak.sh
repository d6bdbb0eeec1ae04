#!/usr/bin/env bash
# Soak of the client's RakNet under loss: the download through the impairment shim (2 % loss,
# 1 % duplicates, 20 +- 10 ms, which reorders) that `make test` runs once, run again and again
# on the dev build (sanitizers on), each run in a process of its own. Prints each run's outcome
# and the count that passed; the exit status is 1 when any failed.
#   raknet_loss_soak [runs (20)] [path to qrvn_v2_test (the dev build's)]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=${1:-20}
bin=${2:-$here/../../build/dev/qrvn/v2/qrvn_v2_test}
[ -x "$bin" ] || { echo "raknet_loss_soak: no test binary at $bin (build qrvn_v2_test)"; exit 1; }
passed=0
for i in $(seq 1 "$runs"); do
  start=$(date +%s.%N)
  if out=$("$bin" --gtest_filter=RakNetLossTest.DownloadThroughTheImpairmentShim 2>&1); then
    passed=$((passed + 1))
    verdict=passed
  else
    verdict=FAILED
  fi
  printf 'run %2d: %s in %.1f s\n' "$i" "$verdict" "$(echo "$(date +%s.%N) - $start" | bc)"
  [ "$verdict" = passed ] || echo "$out" | grep -E "Failure|error|Expected|Which is|differs" | head -8
done
echo "raknet_loss_soak: $passed of $runs passed"
[ "$passed" = "$runs" ]
