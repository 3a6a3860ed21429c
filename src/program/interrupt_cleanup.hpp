// SPDX-License-Identifier: Apache-2.0
// Removal of the run's temporary files when SIGINT, SIGTERM or SIGHUP ends it.
#pragma once

#include <string>

namespace plumo {

// Called first in main: blocks the three signals in the calling thread, so that every
// thread created later (oneTBB's workers, OpenCV's) inherits the mask; starts one thread
// that waits for them; and lets threads started before main pass them on to it through a
// handler that does nothing else. On a signal that thread removes the registered files and
// ends the process by the same signal with its default action, so the shell sees the usual
// status (129, 130, 143). A signal ignored at start (nohup) stays ignored. SIGXFSZ is ignored,
// so that a file-size limit fails the write (EFBIG) instead of ending the run with its
// temporary in place. Calls after the first do nothing.
void install_interrupt_cleanup();

}  // namespace plumo
