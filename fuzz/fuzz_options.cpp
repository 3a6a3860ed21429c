// SPDX-License-Identifier: Apache-2.0
// Fuzzes the option decision: the input bytes become a command line (words split on NUL,
// argv[0] = "plumo", at most 64 words), and decide_options must agree with a small
// getopt-style reference parser written here, and keep its own invariants.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "program/options.hpp"

namespace {

constexpr int max_words = 64;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_options: %s\n", what);
  std::abort();
}

void require(bool condition, const char* what) {
  if (!condition) fail(what);
}

// The reference: walks the words by index and character position, "i:o:sv".
struct Reference {
  const char* input_path = nullptr;
  const char* output_path = nullptr;
  bool less_blurry = false;
  bool verbose = false;
  std::vector<const char*> ignored_words;
  bool show_usage = false;
};

Reference reference_parse(int argc, char* const* argv) {
  Reference r;
  int index = 1;       // next word to look at
  int current = -1;    // word being taken apart, -1 for none
  size_t position = 0; // next character of that word
  for (;;) {
    if (current < 0 || argv[current][position] == '\0') {
      current = -1;
      if (index >= argc) break;
      const char* word = argv[index];
      if (word[0] != '-') break;
      if (std::strcmp(word, "-") == 0) break;
      if (std::strcmp(word, "--") == 0) {
        ++index;
        break;
      }
      current = index;
      ++index;
      position = 1;
    }
    const char* word = argv[current];
    const char letter = word[position];
    ++position;
    const bool takes_value = letter == 'i' || letter == 'o';
    const bool is_flag = letter == 's' || letter == 'v';
    if (!takes_value && !is_flag) {
      r.ignored_words.push_back(word);
      continue;
    }
    if (is_flag) {
      if (letter == 's') r.less_blurry = true;
      if (letter == 'v') r.verbose = true;
      continue;
    }
    const char* value = nullptr;
    if (word[position] != '\0') {
      value = word + position;
      position = std::strlen(word);  // the rest of the word is the value
    } else if (index < argc) {
      value = argv[index];
      ++index;
    } else {
      r.ignored_words.push_back(word);  // missing value
      continue;
    }
    if (letter == 'i') r.input_path = value;
    if (letter == 'o') r.output_path = value;
  }
  r.show_usage = argc <= 1 || index != argc;
  return r;
}

// True when p points at one of the words, anywhere from its first character to its
// terminating NUL.
bool points_into_a_word(const char* p, int argc, char* const* argv) {
  for (int j = 0; j < argc; ++j) {
    const char* begin = argv[j];
    const char* end = begin + std::strlen(begin);
    if (p >= begin && p <= end) return true;
  }
  return false;
}

bool is_a_word(const char* p, int argc, char* const* argv) {
  for (int j = 0; j < argc; ++j) {
    if (p == argv[j]) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each word in an allocation of its own and of exact size, so that reading past a
  // word's NUL is a heap overflow.
  std::vector<std::unique_ptr<char[]>> storage;
  auto add_word = [&storage](const char* begin, size_t length) {
    std::unique_ptr<char[]> word(new char[length + 1]);
    std::memcpy(word.get(), begin, length);
    word[length] = '\0';
    storage.push_back(std::move(word));
  };
  add_word("plumo", 5);
  const char* bytes = reinterpret_cast<const char*>(data);
  if (size > 0) {
    size_t start = 0;
    for (size_t i = 0; i <= size && storage.size() < max_words; ++i) {
      if (i == size || bytes[i] == '\0') {
        add_word(bytes + start, i - start);
        start = i + 1;
      }
    }
  }
  const int argc = static_cast<int>(storage.size());
  std::vector<char*> argv(storage.size() + 1, nullptr);
  for (size_t j = 0; j < storage.size(); ++j) argv[j] = storage[j].get();
  std::vector<std::string> before;
  for (int j = 0; j < argc; ++j) before.emplace_back(argv[j]);
  const std::vector<char*> pointers_before = argv;

  const plumo::ParseDecision decision = plumo::decide_options(argc, argv.data());

  // The command line itself is only read.
  require(argv == pointers_before, "argv pointers changed");
  for (int j = 0; j < argc; ++j) require(before[j] == argv[j], "a word was modified");

  // Invariants of the decision.
  if (!decision.show_usage) require(argc > 1, "accepted an empty command line");
  for (const char* word : decision.ignored_words) {
    require(is_a_word(word, argc, argv.data()), "ignored word is not one of argv's words");
    require(word[0] == '-', "ignored word does not start with '-'");
  }
  const plumo::Options& options = decision.options;
  if (options.input_path != nullptr)
    require(points_into_a_word(options.input_path, argc, argv.data()),
            "input_path does not point into the command line");
  if (options.output_path != nullptr)
    require(points_into_a_word(options.output_path, argc, argv.data()),
            "output_path does not point into the command line");

  // Agreement with the reference, pointer for pointer.
  const Reference reference = reference_parse(argc, argv.data());
  require(options.input_path == reference.input_path, "input_path differs from the reference");
  require(options.output_path == reference.output_path, "output_path differs from the reference");
  require(options.less_blurry == reference.less_blurry, "less_blurry differs from the reference");
  require(options.verbose == reference.verbose, "verbose differs from the reference");
  require(decision.ignored_words == reference.ignored_words,
          "ignored words differ from the reference");
  require(decision.show_usage == reference.show_usage, "show_usage differs from the reference");
  return 0;
}
