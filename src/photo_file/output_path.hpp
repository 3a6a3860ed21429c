// What the output path may name, decided the same way before the work and at the write: which
// file a write through it replaces, whether that file and its folder may be replaced at all,
// and whose the new file is.
#pragma once

#include <string>

#include <sys/types.h>

namespace plumo {

// The file that a write to `path` replaces once symbolic links are followed, so that the new
// file replaces a link's target and the link stays. A link is followed only where the kernel's
// protection of shared folders (fs.protected_symlinks) lets this user follow it: in a sticky,
// world-writable folder (/tmp, say) only a link that this user or the folder's owner owns;
// anywhere else any link. That rule is kept whatever the system's setting, so that a link
// planted by another user never turns a run into a write to a file of the link's choosing.
// False when a link must not be followed. A dangling link gives the path it points to; a
// chain that never ends is left as it is (the write then fails on it).
bool resolve_output_destination(const std::string& path, std::string& destination);

// What is at the destination before the write.
struct ExistingOutput {
  bool exists = false;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t permissions = 0;  // the permission bits, 07777
};

// Looks at the destination without opening anything that could block (a FIFO, a device). False
// when it must not be replaced: anything there that is not a regular file (folder, FIFO,
// device, socket), and a regular file marked immutable or append-only. Nothing there is fine.
bool inspect_existing_output(const std::string& destination, ExistingOutput& existing);

// The folder `folder` ("" for the current one) opened for the flush that makes a rename in it
// durable, or -1 when a new file cannot be put there by a rename and made durable: a folder
// that cannot be opened (mode 0333 for a user who does not own it, say), or one marked
// immutable or append-only (a rename there cannot take the temporary's name away, nor can the
// temporary be removed).
int open_folder_for_new_file(const std::string& folder);

// Gives the open new file the replaced file's owner and group as far as this user may
// (root: both; anyone: a group of their own), then its permissions; without an existing file,
// the permissions a plain create gives. False only when the permissions cannot be set.
bool take_over_ownership(int fd, const ExistingOutput& existing);

}  // namespace plumo
