// SPDX-License-Identifier: Apache-2.0
// Work on untrusted bytes that may crash, hang or eat memory (a metadata library's parsers),
// run in a child process under limits so that a fault there cannot take the run with it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace plumo {

struct SandboxLimits {
  int cpu_seconds = 5;                         // processor time of the child
  std::size_t extra_address_space = 1ul << 30;  // growth of the child's address space (1 GiB)
  // False runs the work in this process, without limits: for fuzzing, where a fault must
  // reach the sanitizers instead of ending a child.
  bool isolated = true;

  // These limits grown for work on `bytes` of data that the child holds `copies` of at once
  // (a metadata library copies the file it edits): the address space by those copies, the
  // processor time by a second per 4 MiB when `with_time`; each bounded (64 GiB, 10 minutes),
  // so that a huge file is still refused rather than let run without end.
  SandboxLimits scaled_for(std::size_t bytes, int copies, bool with_time) const;
};

// Runs `work` in a child process (fork) that has the limits above and no core dump, and
// returns true with what `work` returned in `result`; false when the child crashed, ran out
// of its limits, raised, or took longer than a wall-clock deadline of a few times its
// processor time (it is then killed). The child is always reaped before this returns; it
// ends by _exit, so no exit handler of the program runs twice. The child inherits one
// thread only: `work` must not use the thread pool (no OpenCV, no oneTBB), only plain code
// and the metadata library.
bool run_in_sandbox(const std::function<std::string()>& work, const SandboxLimits& limits,
                    std::string& result);

}  // namespace plumo
