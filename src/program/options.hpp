// SPDX-License-Identifier: Apache-2.0
// The command line: a pure decision over the words, and the outer layer that prints and exits.
#pragma once

#include <vector>

namespace plumo {

// Paths point into the command line itself; they are not copied.
struct Options {
  const char* input_path = nullptr;
  const char* output_path = nullptr;
  bool less_blurry = false;  // -s: enhance at full size
  bool verbose = false;      // -v: echo the two paths
};

struct ParseDecision {
  Options options;
  // Words holding an unrecognised letter or a value-taking letter without its value,
  // once per such letter, in the order met.
  std::vector<const char*> ignored_words;
  // No words at all, or a word left over after the options: print the usage text, exit 1.
  bool show_usage = false;
};

// Decides what the command line says; prints nothing and never exits.
ParseDecision decide_options(int argc, char* const* argv);

// The usage text is a printf format with the build date, the build time and the program name.
extern const char* const usage_format;

// Prints the ignored-option notices, and the usage text followed by exit(1) when parsing
// does not accept the command line; otherwise returns the options.
Options parse_options(int argc, char* const* argv);

// Exits with status 1 unless both paths are set; echoes them when verbose.
void check_options(const Options& options);

}  // namespace plumo
