# SPDX-License-Identifier: Apache-2.0
# Sourced by the benchmark scripts: the cores this process may run on (its CPU affinity, as
# taskset or a container's cpuset gave it), in increasing order, and taskset lists of them.
mapfile -t own_cores < <(/usr/bin/python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')

# The taskset list of the first COUNT of the process's own cores ("all": every one of them).
own_core_list() {
  local count=$1
  [ "$count" = all ] && count=${#own_cores[@]}
  local IFS=,
  echo "${own_cores[*]:0:$count}"
}
