// SPDX-License-Identifier: Apache-2.0
// Runs ended by SIGINT, SIGTERM, SIGHUP or SIGKILL at any moment: the output path holds the
// old file or the whole new one, the run ends with the signal's status, and no temporary
// file is left behind except, after SIGKILL, one that carries plumo's mark.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iomanip>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "test_support.hpp"

extern char** environ;

namespace {

namespace fs = plumo_test::fs;
using plumo_test::TempDir;
using Clock = std::chrono::steady_clock;

// One tile, so that a run is short enough for seventy of them; smaller under the sanitizers,
// where the same run is several times slower.
constexpr int kSoakPhotoSide = PLUMO_SANITIZED ? 24 : 32;
// Four tiles at full size: the enhancement lasts long enough to be interrupted in it.
constexpr int kLongPhotoSide = 256;
constexpr auto kRunLimit = std::chrono::seconds(60);

std::string png_bytes(int side, uint64_t seed) {
  cv::Mat photo(side, side, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(photo, cv::RNG::UNIFORM, 0, 256);
  std::vector<unsigned char> bytes;
  if (!cv::imencode(".png", photo, bytes)) std::abort();
  return std::string(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------- running the binary

struct Spawn {
  std::string program = PLUMO_BINARY;
  std::vector<std::string> args;
  fs::path cwd;
  fs::path log;  // standard output goes to log + ".out", standard error to log + ".err"
  std::vector<std::string> environment;  // added to this process's environment
  bool ignore_hangup = false;            // started as nohup starts a program
};

pid_t start(const Spawn& s) {
  std::vector<std::string> words{s.program};
  words.insert(words.end(), s.args.begin(), s.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  std::vector<std::string> variables(s.environment);
  for (char** variable = environ; *variable != nullptr; ++variable) variables.push_back(*variable);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(&variable[0]);
  envp.push_back(nullptr);
  const std::string out = s.log.string() + ".out";
  const std::string err = s.log.string() + ".err";
  const std::string cwd = s.cwd.string();

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal_number, SIG_DFL);
  if (s.ignore_hangup) ::signal(SIGHUP, SIG_IGN);
  const int in_fd = ::open("/dev/null", O_RDONLY);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

struct Ending {
  bool signalled = false;
  int code = -1;  // the signal's number, or the exit status
  bool operator==(const Ending& o) const { return signalled == o.signalled && code == o.code; }
};

std::ostream& operator<<(std::ostream& os, const Ending& e) {
  return os << (e.signalled ? "signal " : "exit ") << e.code;
}

Ending by_signal(int signal_number) { return {true, signal_number}; }
Ending by_exit(int status) { return {false, status}; }

// Waits for the child; one still running after the limit is killed and reported as a hang.
Ending wait_for(pid_t pid) {
  const Clock::time_point deadline = Clock::now() + kRunLimit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the run did not end within the limit";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFSIGNALED(status)) return by_signal(WTERMSIG(status));
  return by_exit(WEXITSTATUS(status));
}

// Waits until `ready` holds, polling; false when the run ended or the limit passed first.
template <typename Condition>
bool wait_until(pid_t pid, Condition ready) {
  const Clock::time_point deadline = Clock::now() + kRunLimit;
  while (!ready()) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return ready();
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// ---------------------------------------------------------------- the folder of the output

std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The name plumo gives the temporary for `output`: hidden, the output's name, the mark, the
// output's extension.
std::regex temporary_of(const std::string& output) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  const std::string quoted = std::regex_replace(output, special, R"(\$&)");
  const std::string extension = std::regex_replace(fs::path(output).extension().string(), special, R"(\$&)");
  return std::regex("\\." + quoted + "\\.plumo-[A-Za-z0-9]{6}" + extension);
}

// Names in `folder` that are neither `expected` nor plumo's temporaries of `output`;
// the temporaries are counted in `marked` and, when `remove_marked`, removed.
std::vector<std::string> strangers(const fs::path& folder, const std::set<std::string>& expected,
                                   const std::string& output, bool remove_marked, int& marked) {
  std::vector<std::string> unexpected;
  const std::regex mark = temporary_of(output);
  for (const std::string& name : listing(folder)) {
    if (expected.count(name) > 0) continue;
    if (std::regex_match(name, mark)) {
      ++marked;
      if (remove_marked) fs::remove(folder / name);
      continue;
    }
    unexpected.push_back(name);
  }
  return unexpected;
}

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGKILL: return "SIGKILL";
    default: return "other";
  }
}

// ---------------------------------------------------------------- soak

struct SoakFigures {
  int runs = 0;
  int signal_old = 0;  // ended by the signal, the photograph as it was
  int signal_new = 0;  // ended by the signal after the rename: the whole new photograph
  int exit_new = 0;    // the signal came after the run had finished: status 0, new photograph
  int leftovers = 0;   // marked temporaries found (and removed) after the run
};

// With -o equal to -i: every run, whatever moment the signal arrives, leaves the photograph
// decodable and byte for byte the old or the new one, ends by the signal or with status 0,
// and leaves no temporary, except marked ones after SIGKILL.
TEST(InterruptSoak, PhotographIsOldOrNewAndNothingIsLeft) {
  TempDir dir;
  const fs::path work = dir.path() / "work";
  const fs::path logs = dir.path() / "logs";
  fs::create_directory(work);
  fs::create_directory(logs);
  const std::string photo = "photo.png";
  const std::string old_bytes = png_bytes(kSoakPhotoSide, 77);
  Spawn run;
  run.args = {"-s", "-i", photo, "-o", photo};
  run.cwd = work;
  run.log = logs / "run";

  // Uninterrupted runs give the new bytes and, by the median of three lengths (the machine may
  // be busy), the span over which to send signals.
  std::vector<double> lengths;
  for (int i = 0; i < 3; ++i) {
    plumo_test::write_file((work / photo).string(), old_bytes);
    const Clock::time_point begun = Clock::now();
    ASSERT_EQ(wait_for(start(run)), by_exit(0)) << plumo_test::read_file(run.log.string() + ".out");
    lengths.push_back(std::chrono::duration<double>(Clock::now() - begun).count());
  }
  std::sort(lengths.begin(), lengths.end());
  const double run_seconds = lengths[1];
  const std::string new_bytes = plumo_test::read_file((work / photo).string());
  ASSERT_NE(new_bytes, old_bytes);

  // 50 catchable signals of a random kind and 20 SIGKILLs, in random order. Every other
  // signal comes at a random moment from right after the start to a quarter past the
  // reference length; the others come a random 0 to 20 ms after the run prints its
  // "finished in" line, over the scaling, the write, the rename and the exit, whose timing
  // a busy machine would otherwise shift out of reach.
  std::mt19937 random(20261216);
  std::vector<int> signals(20, SIGKILL);
  const int catchable[] = {SIGINT, SIGTERM, SIGHUP};
  std::uniform_int_distribution<int> which(0, 2);
  for (int i = 0; i < 50; ++i) signals.push_back(catchable[which(random)]);
  std::shuffle(signals.begin(), signals.end(), random);
  std::uniform_real_distribution<double> anywhere(0.0, 1.25 * run_seconds);
  std::uniform_real_distribution<double> after_the_work(0.0, 0.020);
  const std::string stdout_file = run.log.string() + ".out";

  std::map<int, SoakFigures> figures;
  const Clock::time_point soak_begun = Clock::now();
  for (size_t i = 0; i < signals.size(); ++i) {
    const int signal_number = signals[i];
    const bool near_the_write = i % 2 == 1;
    const double delay = near_the_write ? after_the_work(random) : anywhere(random);
    SCOPED_TRACE(std::string("run ") + std::to_string(i) + ", " + signal_name(signal_number) +
                 " " + std::to_string(delay) + " s after " +
                 (near_the_write ? "the work" : "the start"));
    plumo_test::write_file((work / photo).string(), old_bytes);

    const pid_t pid = start(run);
    if (near_the_write) {
      wait_until(pid, [&] {
        return plumo_test::read_file(stdout_file).find("finished in") != std::string::npos;
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    ::kill(pid, signal_number);
    const Ending ending = wait_for(pid);

    SoakFigures& f = figures[signal_number];
    ++f.runs;
    const std::string bytes = plumo_test::read_file((work / photo).string());
    EXPECT_FALSE(cv::imread((work / photo).string()).empty()) << "the photograph does not decode";
    if (ending == by_signal(signal_number) && bytes == old_bytes) {
      ++f.signal_old;
    } else if (ending == by_signal(signal_number) && bytes == new_bytes) {
      ++f.signal_new;
    } else if (ending == by_exit(0) && bytes == new_bytes) {
      ++f.exit_new;
    } else {
      const char* held = bytes == old_bytes   ? "the old photograph"
                         : bytes == new_bytes ? "the new photograph"
                                              : "neither the old nor the new photograph";
      ADD_FAILURE() << ending << " with " << held;
    }

    int marked = 0;
    const std::vector<std::string> unexpected = strangers(work, {photo}, photo, true, marked);
    EXPECT_TRUE(unexpected.empty()) << "left behind: " << unexpected.front();
    if (signal_number != SIGKILL) {
      EXPECT_EQ(marked, 0) << "a temporary survived a catchable signal";
    }
    f.leftovers += marked;
  }
  const double soak_seconds = std::chrono::duration<double>(Clock::now() - soak_begun).count();

  std::cout << "soak: " << signals.size() << " runs of " << kSoakPhotoSide << " x " << kSoakPhotoSide
            << " -s, reference run " << std::setprecision(3) << run_seconds << " s, soak "
            << soak_seconds << " s, seed 20261216\n";
  std::cout << "signal   runs  signal+old  signal+new  exit0+new  complete  leftovers\n";
  for (const auto& [signal_number, f] : figures) {
    std::cout << std::left << std::setw(9) << signal_name(signal_number) << std::right << std::setw(4)
              << f.runs << std::setw(12) << f.signal_old << std::setw(12) << f.signal_new
              << std::setw(11) << f.exit_new << std::setw(10) << f.signal_old + f.signal_new + f.exit_new
              << std::setw(11) << f.leftovers << "\n";
  }
  std::cout << std::flush;
}

// Four runs writing one output at once: each uses its own temporary, all succeed, and the
// output is the whole result of one of them.
TEST(ConcurrentRuns, OutputIsOneWholeResult) {
  TempDir dir;
  const fs::path inputs = dir.path() / "in";
  const fs::path outputs = dir.path() / "out";
  const fs::path logs = dir.path() / "logs";
  for (const fs::path& folder : {inputs, outputs, logs}) fs::create_directory(folder);
  constexpr int kRuns = 4;
  std::vector<std::string> results(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    plumo_test::write_file((inputs / ("in" + std::to_string(i) + ".png")).string(),
                           png_bytes(kSoakPhotoSide, 100 + i));
    Spawn alone;
    alone.args = {"-s", "-i", (inputs / ("in" + std::to_string(i) + ".png")).string(), "-o",
                  (outputs / "alone.png").string()};
    alone.cwd = dir.path();
    alone.log = logs / "alone";
    ASSERT_EQ(wait_for(start(alone)), by_exit(0));
    results[i] = plumo_test::read_file((outputs / "alone.png").string());
  }
  fs::remove(outputs / "alone.png");

  std::vector<int> winners;
  for (int round = 0; round < 2; ++round) {
    std::vector<pid_t> pids;
    for (int i = 0; i < kRuns; ++i) {
      Spawn together;
      together.args = {"-s", "-i", (inputs / ("in" + std::to_string(i) + ".png")).string(), "-o",
                       (outputs / "shared.png").string()};
      together.cwd = dir.path();
      together.log = logs / ("together" + std::to_string(i));
      pids.push_back(start(together));
    }
    for (pid_t pid : pids) EXPECT_EQ(wait_for(pid), by_exit(0));
    const std::string bytes = plumo_test::read_file((outputs / "shared.png").string());
    const auto found = std::find(results.begin(), results.end(), bytes);
    ASSERT_NE(found, results.end()) << "the output is none of the four results";
    winners.push_back(static_cast<int>(found - results.begin()));
    EXPECT_EQ(listing(outputs), std::set<std::string>{"shared.png"});
  }
  std::cout << "concurrent: " << kRuns << " runs x 2 rounds to one output, results of runs";
  for (int winner : winners) std::cout << " " << winner;
  std::cout << ", no temporaries left" << std::endl;
}

// ---------------------------------------------------------------- signals at chosen moments

enum class Moment {
  enhancement,   // the tiles are being denoised; no temporary exists yet
  file_flush,    // the temporary holds the encoded image; nothing renamed yet
  folder_flush,  // the rename is done: the output is complete
};

struct SignalCase {
  std::string name;
  int signal_number;
  Moment moment;
  bool output_present;  // an older file is at the output path before the run
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalAtMoment : public ::testing::TestWithParam<SignalCase> {};

// A whole PNG as the program writes it: it decodes, and encoding its pixels again with the
// default settings gives the same bytes, which a cut or half-written file does not.
bool is_whole_png(const std::string& path) {
  const cv::Mat pixels = cv::imread(path, cv::IMREAD_UNCHANGED);
  std::vector<unsigned char> again;
  return !pixels.empty() && cv::imencode(".png", pixels, again) &&
         std::string(again.begin(), again.end()) == plumo_test::read_file(path);
}

TEST_P(SignalAtMoment, EndsBySignalLeavingOldOrWholeOutputAndNoTemporary) {
  const SignalCase& c = GetParam();
  TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directory(work);
  const bool long_run = c.moment == Moment::enhancement;
  const int side = long_run ? kLongPhotoSide : kSoakPhotoSide;
  plumo_test::write_file((work / "in.png").string(), png_bytes(side, 5));
  const std::string old_output = png_bytes(kSoakPhotoSide, 6);
  if (c.output_present) plumo_test::write_file((work / "out.png").string(), old_output);
  const std::set<std::string> before = listing(work);

  Spawn run;
  run.args = {"-s", "-i", "in.png", "-o", "out.png"};
  run.cwd = work;
  run.log = dir.path() / "log";
  const fs::path note = dir.path() / "held";
  if (!long_run) {
    run.program = PLUMO_FSYNC_CONTROL_BINARY;
    run.environment.push_back((c.moment == Moment::file_flush ? "PLUMO_TEST_HOLD_FILE_FSYNC="
                                                              : "PLUMO_TEST_HOLD_FOLDER_FSYNC=") +
                              note.string());
  }
  const std::string stdout_file = run.log.string() + ".out";
  const pid_t pid = start(run);
  // The task count is printed before the first tile starts; the note when fsync is held.
  const auto at_the_moment = [&] {
    return long_run ? plumo_test::read_file(stdout_file).find(" tasks\n") != std::string::npos
                    : fs::exists(note);
  };
  if (!wait_until(pid, at_the_moment)) {
    ::kill(pid, SIGKILL);
    wait_for(pid);
    FAIL() << "the run never reached the moment; stdout:\n" << plumo_test::read_file(stdout_file);
  }

  // At the moment itself: what the output path and its folder hold.
  std::set<std::string> expected = before;
  if (c.moment == Moment::folder_flush) expected.insert("out.png");
  int marked = 0;
  const std::vector<std::string> unexpected_then = strangers(work, expected, "out.png", false, marked);
  EXPECT_TRUE(unexpected_then.empty()) << "unexpected entry: " << unexpected_then.front();
  if (c.moment == Moment::file_flush) {
    EXPECT_EQ(marked, 1) << "no marked temporary beside the output while it is written";
    const std::regex mark = temporary_of("out.png");
    for (const std::string& name : listing(work)) {
      if (std::regex_match(name, mark)) {
        EXPECT_TRUE(is_whole_png((work / name).string())) << "the temporary is not the whole image";
      }
    }
  } else {
    EXPECT_EQ(marked, 0);
  }
  if (c.moment == Moment::folder_flush) {
    EXPECT_TRUE(is_whole_png((work / "out.png").string())) << "the renamed output is not whole";
  }

  ::kill(pid, c.signal_number);
  EXPECT_EQ(wait_for(pid), by_signal(c.signal_number));

  const std::string out = plumo_test::read_file(stdout_file);
  if (long_run) {
    EXPECT_EQ(out.find("finished in"), std::string::npos) << "the signal came too late:\n" << out;
  }
  if (c.moment == Moment::folder_flush) {
    EXPECT_TRUE(is_whole_png((work / "out.png").string())) << "the output is not whole";
  } else if (c.output_present) {
    EXPECT_EQ(plumo_test::read_file((work / "out.png").string()), old_output);
  } else {
    EXPECT_FALSE(fs::exists(work / "out.png"));
  }
  marked = 0;
  const std::vector<std::string> unexpected = strangers(work, expected, "out.png", false, marked);
  EXPECT_TRUE(unexpected.empty()) << "left behind: " << unexpected.front();
  EXPECT_EQ(marked, 0) << "the temporary was left behind";
}

// Each catchable signal at each moment, onto an absent output and onto an older file.
std::vector<SignalCase> signal_cases() {
  const std::pair<Moment, const char*> moments[] = {{Moment::enhancement, "DuringEnhancement"},
                                                    {Moment::file_flush, "DuringWrite"},
                                                    {Moment::folder_flush, "AfterRename"}};
  std::vector<SignalCase> cases;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (const auto& [moment, moment_name] : moments) {
      for (bool present : {false, true}) {
        cases.push_back({std::string(signal_name(signal_number)) + moment_name +
                             (present ? "OutputPresent" : "OutputAbsent"),
                         signal_number, moment, present});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalAtMoment, ::testing::ValuesIn(signal_cases()),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return info.param.name;
                         });

// A run started with SIGHUP ignored (nohup) keeps ignoring it, and still cleans up on SIGTERM.
TEST(IgnoredSignal, HangupStaysIgnoredWhenIgnoredAtStart) {
  TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directory(work);
  plumo_test::write_file((work / "in.png").string(), png_bytes(kSoakPhotoSide, 8));
  Spawn run;
  run.program = PLUMO_FSYNC_CONTROL_BINARY;
  run.args = {"-s", "-i", "in.png", "-o", "out.png"};
  run.cwd = work;
  run.log = dir.path() / "log";
  run.ignore_hangup = true;
  const fs::path note = dir.path() / "held";
  run.environment.push_back("PLUMO_TEST_HOLD_FILE_FSYNC=" + note.string());
  const pid_t pid = start(run);
  ASSERT_TRUE(wait_until(pid, [&] { return fs::exists(note); }));

  ::kill(pid, SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "SIGHUP ended a run that ignores it";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_for(pid), by_signal(SIGTERM));
  EXPECT_EQ(listing(work), std::set<std::string>{"in.png"});
}

// The folder is flushed after the rename; when that fails the write is reported as failed.
TEST(FolderFlush, FailureIsReportedAsAFailedWrite) {
  TempDir dir;
  plumo_test::write_file(dir.file("in.png"), png_bytes(kSoakPhotoSide, 9));
  Spawn run;
  run.program = PLUMO_FSYNC_CONTROL_BINARY;
  run.args = {"-s", "-i", "in.png", "-o", "out.png"};
  run.cwd = dir.path();
  run.log = dir.path() / "log";
  run.environment.push_back("PLUMO_TEST_FAIL_FOLDER_FSYNC=1");
  EXPECT_EQ(wait_for(start(run)), by_exit(1));
  const std::string out = plumo_test::read_file(run.log.string() + ".out");
  EXPECT_NE(out.find("finished in"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find("seconds\n") + 8), "cannot write output!\n") << out;
}

}  // namespace
