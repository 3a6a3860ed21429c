// SPDX-License-Identifier: Apache-2.0
// What the output path may name, decided the same way before the work and at the write: the
// folder that receives the output (resolved once and then held open, so that every later step
// happens in that folder whatever is renamed meanwhile), the name the output replaces in it,
// whether that file may be replaced at all, whose the new file is, and its format.
#pragma once

#include <string>

#include <sys/types.h>

#include "photo_file/photo_format.hpp"

namespace plumo {

// The extension that names the output's format, from the last name of `path` only: its last
// '.' and everything after it (".png", ".JPG"), when that is one or more ASCII letters and
// digits; "" otherwise (no dot, nothing after it, a blank or any other byte in it).
std::string output_extension(const std::string& path);

// The format that the encoder writes for `path`, told from output_extension as the encoder is
// chosen, letter case aside; unknown where no encoder takes the extension.
PhotoFormat output_format_of(const std::string& path);

// The folder that an output goes to, open, and the name of the output in it.
class OutputDestination {
 public:
  OutputDestination() = default;
  ~OutputDestination();
  OutputDestination(const OutputDestination&) = delete;
  OutputDestination& operator=(const OutputDestination&) = delete;

  // Resolves `path` one name at a time, each folder opened without following a link; a link
  // met on the way, as a folder or as the last name (so that the new file replaces a link's
  // target and the link stays), is followed by hand only where the kernel's protection of
  // shared folders (fs.protected_symlinks) lets this user follow it: in a sticky folder that
  // everyone may write to, only a link that this user or the folder's owner owns; anywhere
  // else any link. That rule is kept whatever the system's setting, so that a link planted by
  // another user never turns a run into a write into a folder or a file of the link's choosing.
  // At most 40 links are followed (the kernel's ELOOP). The folder is then opened for reading,
  // as its flush after the rename needs.
  // False, with errno set, when a link must not be followed, a name on the way is missing or
  // no folder, the last name is empty, "." or "..", the path has PATH_MAX bytes or more, or
  // the folder cannot be opened for reading (mode 0333 for a user who does not own it) or is
  // marked immutable or append-only (a rename there cannot take the temporary's name away,
  // nor can the temporary be removed).
  bool resolve(const std::string& path);

  int folder() const { return folder_; }
  // The output's name in folder(): one name, never a path.
  const std::string& name() const { return name_; }

  // Closes the folder; false when the close reports an error.
  bool close();

 private:
  int folder_ = -1;
  std::string name_;
};

// What is at the destination before the write.
struct ExistingOutput {
  bool exists = false;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t permissions = 0;  // the permission bits, 07777
};

// Looks at the destination without opening anything that could block (a FIFO, a device). False
// when it must not be replaced: anything there that is not a regular file (folder, FIFO,
// device, socket, a link that was not followed), and a regular file marked immutable or
// append-only. Nothing there is fine.
bool inspect_existing_output(const OutputDestination& destination, ExistingOutput& existing);

// The mode to create the temporary with: 0666, which the umask and a default ACL of the folder
// then narrow as for any new file, when nothing is replaced; 0600 when a file is, until
// take_over_ownership gives it that file's own, so that its bytes are never readable by more
// users than the old file's were. Reading the umask would set it, which threads cannot share.
mode_t creation_mode(const ExistingOutput& existing);

// Gives the open new file the replaced file's owner and group as far as this user may
// (root: both; anyone: a group of their own), then its permissions; without an existing file
// nothing (creation_mode gave it a plain create's). False only when the permissions cannot
// be set.
bool take_over_ownership(int fd, const ExistingOutput& existing);

}  // namespace plumo
