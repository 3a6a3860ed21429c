// The registry of the run's temporary files: each is registered in the step that creates it
// and unregistered in the step that renames or removes it, so that an interrupted run can
// remove exactly its own.
#pragma once

#include <string>

namespace plumo {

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

// For the thread that ends the run on a signal: removes every registered file and keeps the
// registry locked for good, so that no file is created or renamed afterwards. Uses only
// trivially destructible state, so it still works while the process runs its exit handlers.
void remove_registered_files_for_good();

}  // namespace plumo
