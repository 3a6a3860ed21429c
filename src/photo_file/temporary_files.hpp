// SPDX-License-Identifier: Apache-2.0
// The registry of the process's temporary files: each is registered in the step that creates
// it and unregistered in the step that renames or removes it, so that an interrupted run can
// remove exactly its own. Any number may be registered at once (one per write in progress).
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace plumo {

struct RegisteredFile;

// A new file in an open folder, registered from its creation until it is renamed or removed;
// removed when it goes out of scope still registered. The registry keeps its own descriptor
// of the folder, so that a removal always happens in the folder the file was made in.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() { remove(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates a new file in `folder` named after `pattern`, one name whose six X's before its
  // last `suffix_length` bytes become fresh letters and digits, with `mode` (less the umask),
  // never through a link, and registers it in the same step: a signal never finds the file
  // created but not registered, nor removes a file that somebody else created. Returns the
  // open descriptor, or -1 with errno set.
  int create(int folder, const std::string& pattern, std::size_t suffix_length, mode_t mode);

  // The name given by create.
  const std::string& name() const { return name_; }

  // Renames the file onto `destination` in the same folder and unregisters it, in one step as
  // far as a signal is concerned: once renamed, the file is the output and a signal only ends
  // the run. On failure the file stays registered.
  bool rename_onto(const std::string& destination);

  // Removes the file and unregisters it; nothing once it is renamed or removed.
  void remove();

 private:
  RegisteredFile* registration_ = nullptr;
  std::string name_;
};

// For the thread that ends the run on a signal: removes every registered file and keeps the
// registry locked for good, so that no file is created or renamed afterwards. Uses only
// trivially destructible state and no allocation, so it still works while the process runs
// its exit handlers.
void remove_registered_files_for_good();

}  // namespace plumo
