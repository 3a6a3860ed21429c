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

// Creates a new file from `pattern` as mkstemps does (the six X's before the last
// `suffix_length` characters become a fresh name, written back into `pattern`), and
// registers it for removal in the same step: a signal never finds the file created but not
// registered, nor removes a file that somebody else created. Returns the open descriptor,
// or -1 with errno set.
int create_registered_file(std::string& pattern, int suffix_length);

// Renames the registered file `path` onto `destination` and unregisters it, in one step
// as far as a signal is concerned: once renamed, the file is the output and a signal only
// ends the run. On failure the file stays registered.
bool rename_registered_file(const std::string& path, const std::string& destination);

// Removes the registered file `path` and unregisters it.
void remove_registered_file(const std::string& path);

}  // namespace plumo
