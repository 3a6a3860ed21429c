// SPDX-License-Identifier: Apache-2.0
// A console that goes away during the run (`plumo ... | head -1`): the run goes on, the
// output is written, and the status is the run's own, never a death by SIGPIPE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "test_support.hpp"

namespace {

namespace fs = plumo_test::fs;
using plumo_test::TempDir;

struct Ending {
  int status = -1;  // exit status, or -1 after a signal
  int signal = 0;
};

// Runs the program with standard output (and standard error, when `both`) a pipe whose reading
// end is already closed, as after `head -1` has read its line.
Ending run_into_closed_pipe(const std::vector<std::string>& args, bool both) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  ::close(ends[0]);
  std::vector<std::string> words{PLUMO_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);
    ::signal(SIGPIPE, SIG_DFL);  // as a shell starts a pipeline's programs
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ::_exit(127);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::dup2(both ? ends[1] : null_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  Ending ending;
  int raw = 0;
  if (child < 0 || ::waitpid(child, &raw, 0) != child) return ending;
  if (WIFEXITED(raw)) ending.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) ending.signal = WTERMSIG(raw);
  return ending;
}

struct ClosedConsoleCase {
  const char* name;
  const char* input;   // in the test's folder: "in.png" exists, "none.png" does not
  const char* output;  // in the test's folder: "none/" does not exist
  bool standard_error_too;
  int status;
};

void PrintTo(const ClosedConsoleCase& c, std::ostream* os) { *os << c.name; }

class ClosedConsole : public ::testing::TestWithParam<ClosedConsoleCase> {};

TEST_P(ClosedConsole, EndsWithTheRunsOwnStatus) {
  const ClosedConsoleCase& c = GetParam();
  TempDir dir;
  cv::Mat photo(64, 64, CV_8UC3);
  cv::randu(photo, 0, 256);
  ASSERT_TRUE(cv::imwrite(dir.file("in.png"), photo));

  const Ending ending =
      run_into_closed_pipe({"-i", dir.file(c.input), "-o", dir.file(c.output)}, c.standard_error_too);
  EXPECT_EQ(ending.signal, 0) << "ended by signal " << ending.signal;
  EXPECT_EQ(ending.status, c.status);
  if (c.status == 0) {
    const cv::Mat written = cv::imread(dir.file(c.output));
    EXPECT_EQ(written.size(), photo.size()) << "no whole output";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedConsole,
    ::testing::Values(ClosedConsoleCase{"Success", "in.png", "out.png", false, 0},
                      ClosedConsoleCase{"SuccessWithStandardErrorClosedToo", "in.png", "out.png", true, 0},
                      ClosedConsoleCase{"OutputCannotBeWritten", "in.png", "none/out.png", true, 1},
                      ClosedConsoleCase{"InputCannotBeRead", "none.png", "out.png", false, 1}),
    [](const ::testing::TestParamInfo<ClosedConsoleCase>& info) { return std::string(info.param.name); });

}  // namespace
