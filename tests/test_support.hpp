// SPDX-License-Identifier: Apache-2.0
// Shared helpers for the tests: temporary folders and runs of the built binary.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace plumo_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "plumo-test-XXXXXX").string();
    if (::mkdtemp(&pattern[0]) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A reason line as plumo prints it on standard error for the photograph `path`: "plumo: PATH:
// reason", from "plumo: reason" or from a decoder's own line.
inline std::string named_line(const std::string& path, const std::string& line) {
  const std::string program = "plumo: ";
  const std::string reason = line.compare(0, program.size(), program) == 0 ? line.substr(program.size()) : line;
  return program + path + ": " + reason;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string shell_quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;       // exit status, or -1 when the process did not exit normally
  bool signalled = false;
};

// Runs the plumo binary with `args` in folder `cwd`, standard input closed.
inline RunResult run_plumo(const std::vector<std::string>& args, const fs::path& cwd,
                           const std::string& program = PLUMO_BINARY) {
  const fs::path out_file = cwd / ".run-stdout";
  const fs::path err_file = cwd / ".run-stderr";
  std::string command = "cd " + shell_quote(cwd.string()) + " && " + shell_quote(program);
  for (const std::string& arg : args) command += " " + shell_quote(arg);
  command += " </dev/null >" + shell_quote(out_file.string()) + " 2>" +
             shell_quote(err_file.string());
  const int raw = std::system(command.c_str());
  RunResult result;
  // The shell reports a child killed by a signal as 128 + signal number.
  if (WIFEXITED(raw)) {
    const int code = WEXITSTATUS(raw);
    result.signalled = code > 128;
    result.status = result.signalled ? -1 : code;
  } else {
    result.signalled = true;
  }
  result.out = read_file(out_file.string());
  result.err = read_file(err_file.string());
  fs::remove(out_file);
  fs::remove(err_file);
  return result;
}

}  // namespace plumo_test
