// SPDX-License-Identifier: Apache-2.0
// Many writes at once in one process, each holding a temporary while its flush is slow (this
// test's fsync waits, see fsync_control.cpp): every one is written, and a signal in the middle
// removes every temporary, however many there are.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "photo_file/image_writer.hpp"
#include "program/interrupt_cleanup.hpp"
#include "test_support.hpp"

namespace {

namespace fs = plumo_test::fs;
using plumo::WriteResult;
using plumo_test::TempDir;

constexpr int kWriters = 32;

cv::Mat image_of(int index) {
  cv::Mat image(16, 24, CV_8UC3);
  cv::RNG rng(static_cast<uint64_t>(index) + 1);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

std::string output_of(const TempDir& dir, int index) { return dir.file("out_" + std::to_string(index) + ".png"); }

// Starts the writers together, so that all of them hold their temporaries at the same time.
std::vector<std::thread> start_writers(const TempDir& dir, std::vector<WriteResult>& results) {
  struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    int waiting = 0;
  };
  const auto gate = std::make_shared<Gate>();
  results.assign(kWriters, WriteResult::failed);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&dir, &results, gate, i] {
      {
        std::unique_lock<std::mutex> hold(gate->lock);
        if (++gate->waiting == kWriters) gate->opened.notify_all();
        gate->opened.wait(hold, [&] { return gate->waiting >= kWriters; });
      }
      results[i] = plumo::write_image_atomically(output_of(dir, i), image_of(i));
    });
  }
  return writers;
}

int count_temporaries(const fs::path& folder) {
  static const std::regex mark(R"(\.out_[0-9]+\.png\.plumo-[A-Za-z0-9]{6}\.png)");
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    count += std::regex_match(entry.path().filename().string(), mark);
  }
  return count;
}

TEST(ConcurrentWrites, ThirtyTwoWritesOnSlowStorageAllSucceed) {
  TempDir dir;
  ASSERT_EQ(::setenv("PLUMO_TEST_SLOW_FILE_FSYNC_MS", "300", 1), 0);
  std::vector<WriteResult> results;
  std::vector<std::thread> writers = start_writers(dir, results);
  for (std::thread& writer : writers) writer.join();
  ::unsetenv("PLUMO_TEST_SLOW_FILE_FSYNC_MS");

  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], WriteResult::written);
    const cv::Mat back = cv::imread(output_of(dir, i), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(cv::norm(back, image_of(i), cv::NORM_INF), 0) << "another write's image";
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names.size(), static_cast<size_t>(kWriters)) << "a temporary was left";
}

// The cleanup on a signal, with all 32 temporaries registered at once: in a child, which the
// signal ends as it ends the program, with the program's own handling installed.
TEST(ConcurrentWrites, SignalRemovesEveryOneOfThirtyTwoTemporaries) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    ::setenv("PLUMO_TEST_SLOW_FILE_FSYNC_MS", "20000", 1);
    plumo::install_interrupt_cleanup();
    std::vector<WriteResult> results;
    std::vector<std::thread> writers = start_writers(dir, results);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count_temporaries(dir.path()) < kWriters) {
      if (std::chrono::steady_clock::now() > deadline) std::_Exit(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(3);  // the signal did not end the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "the 32 temporaries never existed at once";
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << *left.begin();
}

}  // namespace
