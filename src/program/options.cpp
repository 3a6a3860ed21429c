// SPDX-License-Identifier: Apache-2.0
#include "program/options.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace plumo {

namespace {

// The option letters in getopt style: a letter followed by ':' takes a value, so -i and -o take
// paths and -s and -v are bare flags.
constexpr const char* option_letters = "i:o:sv";

// The letter's entry in the option string, or null; ':' is never a letter.
const char* find_letter(char letter) {
  // strchr would match the colon after i or o, and for '\0' it would return the string's
  // terminator, so both are turned away here.
  if (letter == ':' || letter == '\0') return nullptr;
  return std::strchr(option_letters, letter);
}

}  // namespace

const char* const usage_format =
    "\n"
    "      plumo 1.2 built at %s, %s \n"
    "\n"
    "usage: %s -i <input_file> -o <output_file> [options] \n"
    "\n"
    "reads a jpg or png file \n"
    "output the enhanced file \n"
    "\n"
    "options:\n"
    "-s            less blurry \n"
    "-v            verbose (turn on debugging output)\n"
    "Example:\n"
    "run_plumo -i ivy.jpg -o ivy_out.jpg\n";

// Scans from argv[1]. One word may hold several letters, so "-sv" sets both flags. A value-taking
// letter uses the rest of its word ("-ifoo") or else the next word ("-i foo").
ParseDecision decide_options(int argc, char* const* argv) {
  ParseDecision decision;
  Options& options = decision.options;
  int next = 1;                     // next word to examine
  const char* word = nullptr;       // option word being taken apart
  const char* position = nullptr;   // next character inside it
  while (true) {
    if (position == nullptr || *position == '\0') {
      if (next >= argc) break;
      const char* candidate = argv[next];
      // A word without a dash, or a lone "-", ends the options and stays unread, which makes
      // show_usage true below.
      if (candidate[0] != '-' || candidate[1] == '\0') break;
      if (std::strcmp(candidate, "--") == 0) {
        ++next;
        break;
      }
      ++next;
      word = candidate;
      position = candidate + 1;
    }
    const char letter = *position++;
    const char* entry = find_letter(letter);
    if (entry == nullptr) {
      // The rest of the same word is still examined: "-xs" records the word once for x and still
      // sets less_blurry.
      decision.ignored_words.push_back(word);
      continue;
    }
    const char* value = nullptr;
    if (entry[1] == ':') {
      if (*position != '\0') {
        value = position;
        position = nullptr;
      } else if (next < argc) {
        value = argv[next++];
        position = nullptr;
      } else {
        // Happens only when -i or -o is the last word; the path stays null for check_options to
        // report.
        decision.ignored_words.push_back(word);
        continue;
      }
    }
    switch (letter) {
      case 'i': options.input_path = value; break;
      case 'o': options.output_path = value; break;
      case 's': options.less_blurry = true; break;
      case 'v': options.verbose = true; break;
    }
  }
  // "-i a b" stops at "b" with next 3 and argc 4, so the usage text is shown.
  decision.show_usage = argc <= 1 || next != argc;
  return decision;
}

Options parse_options(int argc, char* const* argv) {
  const ParseDecision decision = decide_options(argc, argv);
  for (const char* word : decision.ignored_words) {
    std::printf("Ignoring unrecognized option %s \n", word);
    std::fflush(stdout);
  }
  if (decision.show_usage) {
    // Falls back to the program's own name when argv[0] is absent.
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "plumo";
    std::printf(usage_format, __DATE__, __TIME__, program);
    std::fflush(stdout);
    std::exit(1);
  }
  return decision.options;
}

void check_options(const Options& options) {
  if (options.input_path == nullptr) {
    std::cerr << "please specify input file path with -i!" << std::endl;
    std::exit(1);
  }
  if (options.output_path == nullptr) {
    std::cerr << "please specify output file path with -o!" << std::endl;
    std::exit(1);
  }
  if (options.verbose) {
    std::cout << "input options ----------------------->" << std::endl;
    std::cout << "input: " << options.input_path << std::endl;
    std::cout << "output: " << options.output_path << std::endl;
  }
}

}  // namespace plumo
