// SPDX-License-Identifier: Apache-2.0
// Hostile and unusual output paths: a link planted by another user, a FIFO, a device or a
// socket at the path, folders and files marked immutable or append-only, a folder that cannot
// be read, a file-size limit, and a replaced file that belongs to somebody else. Each run ends
// with status 0 or 1, never a signal or a hang, leaves the output path as it was whenever it
// fails, and leaves no temporary behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <cstring>
#include <functional>
#include <set>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "photo_file/image_writer.hpp"
#include "test_support.hpp"

namespace {

namespace fs = plumo_test::fs;
using plumo::WriteResult;
using plumo_test::TempDir;

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

cv::Mat test_image() {
  cv::Mat image(17, 23, CV_8UC3);
  cv::randu(image, 0, 256);
  return image;
}

// A noisy photograph whose enhanced PNG is tens of kilobytes.
void write_photo(const std::string& path, int side = 96) {
  cv::Mat photo(side, side, CV_8UC3);
  cv::RNG rng(11);
  rng.fill(photo, cv::RNG::UNIFORM, 0, 256);
  ASSERT_TRUE(cv::imwrite(path, photo));
}

struct Outcome {
  int status = -1;  // exit status, or -1 after a signal
  int signal = 0;
  std::string out;
};

// Runs `child` in a forked process, after `setup` there (dropping privileges, setting limits);
// its exit status is the outcome. Standard output goes to `log` when given. A child that
// hangs is ended by SIGALRM after a minute, which shows as a signal.
Outcome in_child(const std::function<void()>& setup, const std::function<int()>& child,
                 const std::string& log = "") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    if (!log.empty()) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(99);
    }
    if (setup) setup();
    ::_exit(child());
  }
  Outcome outcome;
  int raw = 0;
  if (pid < 0 || ::waitpid(pid, &raw, 0) != pid) return outcome;
  if (WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) outcome.signal = WTERMSIG(raw);
  if (!log.empty()) outcome.out = plumo_test::read_file(log);
  return outcome;
}

// The program on `input` and `output`, in a child set up by `setup`.
Outcome run_program(const std::string& input, const std::string& output, const std::string& log,
                    const std::function<void()>& setup = nullptr) {
  return in_child(setup, [&] {
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
    ::execl(PLUMO_BINARY, PLUMO_BINARY, "-i", input.c_str(), "-o", output.c_str(),
            static_cast<char*>(nullptr));
    return 98;
  }, log);
}

// The unprivileged user that a root test run becomes in its children.
struct Nobody {
  uid_t uid = 0;
  gid_t gid = 0;
  bool found = false;
};

Nobody nobody() {
  Nobody user;
  if (const struct passwd* entry = ::getpwnam("nobody")) {
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    user.found = true;
  }
  return user;
}

void become(const Nobody& user) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(97);
}

// Sets inode flags (chattr) on a path for as long as it lives; clears them again, so that the
// temporary folder can be removed.
class InodeFlags {
 public:
  InodeFlags(const std::string& path, int flags) : path_(path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &original_) == 0) {
      int wanted = original_ | flags;
      set_ = ::ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0;
      error_ = set_ ? 0 : errno;
    } else {
      error_ = errno;
    }
    ::close(fd);
  }
  ~InodeFlags() {
    if (!set_) return;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::ioctl(fd, FS_IOC_SETFLAGS, &original_);
    if (fd >= 0) ::close(fd);
  }
  InodeFlags(const InodeFlags&) = delete;
  InodeFlags& operator=(const InodeFlags&) = delete;
  bool set() const { return set_; }
  std::string why_not() const { return std::strerror(error_); }

 private:
  std::string path_;
  int original_ = 0;
  bool set_ = false;
  int error_ = 0;
};

// ------------------------------------------------------------ what is at the output path

// Anything at the path that is not a regular file is refused by the check and by the write,
// and stays as it was; nothing else appears in the folder. A FIFO is never opened: that would
// block the run until somebody opened its other end.
struct NotAFileCase {
  const char* name;
  // Makes the thing at `path`; false (with a reason) when this system does not allow it.
  bool (*make)(const std::string& path, std::string& why_not);
};

void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }

class NotAFile : public ::testing::TestWithParam<NotAFileCase> {};

TEST_P(NotAFile, IsRefusedAndLeftAsItWas) {
  TempDir dir;
  const std::string output = dir.file("out.png");
  std::string why_not;
  if (!GetParam().make(output, why_not)) GTEST_SKIP() << "cannot make it here: " << why_not;
  struct stat before;
  ASSERT_EQ(::lstat(output.c_str(), &before), 0);
  const std::set<std::string> names = entries(dir.path());

  EXPECT_FALSE(plumo::output_can_be_written(output));
  EXPECT_EQ(plumo::write_image_atomically(output, test_image()), WriteResult::failed);
  struct stat after;
  ASSERT_EQ(::lstat(output.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(entries(dir.path()), names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotAFile,
    ::testing::Values(
        NotAFileCase{"Fifo",
                     [](const std::string& path, std::string& why_not) {
                       why_not = std::strerror(errno);
                       return ::mkfifo(path.c_str(), 0666) == 0;
                     }},
        NotAFileCase{"Socket",
                     [](const std::string& path, std::string& why_not) {
                       sockaddr_un address{};
                       address.sun_family = AF_UNIX;
                       if (path.size() >= sizeof address.sun_path) {
                         why_not = "path too long for a socket";
                         return false;
                       }
                       std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
                       const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                       const bool bound =
                           fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                       why_not = std::strerror(errno);
                       if (fd >= 0) ::close(fd);
                       return bound;
                     }},
        NotAFileCase{"CharacterDevice",
                     [](const std::string& path, std::string& why_not) {
                       const bool made = ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
                       why_not = std::strerror(errno);
                       return made;
                     }},
        NotAFileCase{"LinkToADevice",
                     [](const std::string& path, std::string& why_not) {
                       const bool made = ::symlink("/dev/null", path.c_str()) == 0;
                       why_not = std::strerror(errno);
                       return made;
                     }},
        NotAFileCase{"LinkThatLoops",
                     [](const std::string& path, std::string& why_not) {
                       const bool made = ::symlink("out.png", path.c_str()) == 0;
                       why_not = std::strerror(errno);
                       return made;
                     }}),
    [](const ::testing::TestParamInfo<NotAFileCase>& info) { return std::string(info.param.name); });

// The run itself: a FIFO at the output path ends it at once with the write's message, before
// the work, where opening the FIFO would hang it.
TEST(HostileOutput, FifoAtTheOutputEndsTheRunWithoutBlocking) {
  TempDir dir;
  write_photo(dir.file("in.png"));
  ASSERT_EQ(::mkfifo(dir.file("out.png").c_str(), 0666), 0);
  const Outcome run = run_program(dir.file("in.png"), dir.file("out.png"), dir.file("log"));
  EXPECT_EQ(run.signal, 0) << "the run hung or crashed";
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("cannot write output!"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("finished in"), std::string::npos) << "refused only after the work";
  EXPECT_TRUE(fs::is_fifo(dir.file("out.png")));
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"in.png", "log", "out.png"}));
}

// ------------------------------------------------------------ immutable and append-only

// A folder marked append-only or immutable, and an output file so marked, are refused by the
// check before the work, and by the write; nothing is left in the folder (in an append-only
// folder a temporary, once made, could not be removed again).
struct MarkedCase {
  const char* name;
  bool mark_folder;  // else the output file
  int flags;
};

void PrintTo(const MarkedCase& c, std::ostream* os) { *os << c.name; }

class Marked : public ::testing::TestWithParam<MarkedCase> {};

TEST_P(Marked, IsRefusedBeforeAnythingIsCreated) {
  const MarkedCase& c = GetParam();
  TempDir dir;
  const std::string folder = dir.file("out");
  fs::create_directory(folder);
  const std::string output = folder + "/photo.png";
  plumo_test::write_file(output, "old");
  const InodeFlags flags(c.mark_folder ? folder : output, c.flags);
  if (!flags.set()) GTEST_SKIP() << "this file system or user cannot set the flag: " << flags.why_not();

  EXPECT_FALSE(plumo::output_can_be_written(output));
  EXPECT_EQ(plumo::write_image_atomically(output, test_image()), WriteResult::failed);
  EXPECT_EQ(plumo_test::read_file(output), "old");
  EXPECT_EQ(entries(folder), std::set<std::string>{"photo.png"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Marked,
    ::testing::Values(MarkedCase{"AppendOnlyFolder", true, FS_APPEND_FL},
                      MarkedCase{"ImmutableFolder", true, FS_IMMUTABLE_FL},
                      MarkedCase{"AppendOnlyFile", false, FS_APPEND_FL},
                      MarkedCase{"ImmutableFile", false, FS_IMMUTABLE_FL}),
    [](const ::testing::TestParamInfo<MarkedCase>& info) { return std::string(info.param.name); });

TEST(HostileOutput, AppendOnlyFolderEndsTheRunBeforeTheWork) {
  TempDir dir;
  write_photo(dir.file("in.png"));
  const std::string folder = dir.file("out");
  fs::create_directory(folder);
  plumo_test::write_file(folder + "/photo.png", "old");
  const InodeFlags flags(folder, FS_APPEND_FL);
  if (!flags.set()) GTEST_SKIP() << "this file system or user cannot set the flag: " << flags.why_not();
  const Outcome run = run_program(dir.file("in.png"), folder + "/photo.png", dir.file("log"));
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("cannot write output!"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("finished in"), std::string::npos) << "refused only after the work";
  EXPECT_EQ(entries(folder), std::set<std::string>{"photo.png"}) << "the early check left its probe";
}

// ------------------------------------------------------------ a folder that cannot be read

// A user's own folder of mode 0333 (write and search, no read) with an output in it: the
// folder cannot be opened for the flush after the rename, so the write must fail before the
// rename and leave the old output, not replace it and then report a failure. Root reads any
// folder, so a root test run checks this as nobody, in a child.
TEST(HostileOutput, WriteOnlyFolderFailsAndKeepsTheOldOutput) {
  const Nobody user = nobody();
  const bool root = ::geteuid() == 0;
  if (root && !user.found) GTEST_SKIP() << "running as root and there is no user nobody to become";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string folder = dir.file("out");
  fs::create_directory(folder);
  const std::string output = folder + "/photo.png";
  plumo_test::write_file(output, "old");
  if (root) {
    ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(::chown(output.c_str(), user.uid, user.gid), 0);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0333), 0);

  const auto as_user = [&] {
    if (root) become(user);
  };
  const Outcome check = in_child(as_user, [&] { return plumo::output_can_be_written(output) ? 0 : 1; });
  const Outcome write = in_child(as_user, [&] {
    return plumo::write_image_atomically(output, test_image()) == WriteResult::written ? 0 : 1;
  });
  ASSERT_NE(check.status, 97) << "could not become nobody";
  EXPECT_EQ(check.status, 1) << "the check accepted a folder that the write cannot flush";
  EXPECT_EQ(write.status, 1);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(plumo_test::read_file(output), "old") << "replaced, yet reported as a failure";
  EXPECT_EQ(entries(folder), std::set<std::string>{"photo.png"});
}

// ------------------------------------------------------------ a file-size limit

// Past `ulimit -f` the write fails (EFBIG) instead of the run ending by SIGXFSZ with its
// temporary in place: exit 1 with the write's message, the old output kept, no temporary.
TEST(HostileOutput, FileSizeLimitFailsTheWriteAndLeavesNoTemporary) {
  TempDir dir;
  write_photo(dir.file("in.png"));
  const std::string output = dir.file("out/photo.png");
  fs::create_directory(dir.file("out"));
  plumo_test::write_file(output, "old");
  const Outcome run = run_program(dir.file("in.png"), output, dir.file("log"), [] {
    const struct rlimit limit = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(96);
  });
  ASSERT_NE(run.status, 96) << "could not set the limit";
  EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal;
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("cannot write output!"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("finished in"), std::string::npos) << "the limit should bite only at the write";
  EXPECT_EQ(plumo_test::read_file(output), "old");
  EXPECT_EQ(entries(dir.file("out")), std::set<std::string>{"photo.png"});
}

// ------------------------------------------------------------ links in a shared folder

// In a sticky folder that everyone may write to, a link on the output path, as its last name
// or as one of its folders, is followed only when this user or the folder's owner owns it, as
// the kernel's fs.protected_symlinks rule has it for a last name; a link that another user
// planted there is refused and what it points to left alone. A link behind another link is
// judged by the folder it is in. Making links owned by another user needs root.
enum class LinkAt {
  last_name,            // shared/out.png -> victim/secret.png
  folder,               // shared/sub -> victim, output shared/sub/secret.png
  folder_behind_a_link  // mine -> shared (root's own, in a private folder), output mine/sub/secret.png
};

struct SharedLinkCase {
  const char* name;
  LinkAt at;
  bool link_owned_by_other;    // else by this user
  bool folder_owned_by_other;  // the other user owns the shared folder
  bool followed;
};

void PrintTo(const SharedLinkCase& c, std::ostream* os) { *os << c.name; }

class SharedFolderLink : public ::testing::TestWithParam<SharedLinkCase> {};

TEST_P(SharedFolderLink, IsFollowedOnlyAsTheKernelWould) {
  const SharedLinkCase& c = GetParam();
  const Nobody user = nobody();
  if (::geteuid() != 0 || !user.found) GTEST_SKIP() << "needs root and a user nobody to own links";
  TempDir dir;
  const std::string shared = dir.file("shared");
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  if (c.folder_owned_by_other) {
    ASSERT_EQ(::chown(shared.c_str(), user.uid, user.gid), 0);
  }
  const std::string victim = dir.file("victim");
  fs::create_directory(victim);
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  const std::string target = victim + "/secret.png";
  plumo_test::write_file(target, "secret");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string link = shared + (c.at == LinkAt::last_name ? "/out.png" : "/sub");
  ASSERT_EQ(::symlink((c.at == LinkAt::last_name ? target : victim).c_str(), link.c_str()), 0);
  if (c.link_owned_by_other) {
    ASSERT_EQ(::lchown(link.c_str(), user.uid, user.gid), 0);
  }
  std::string output = c.at == LinkAt::last_name ? link : link + "/secret.png";
  std::set<std::string> outside{"shared", "victim"};
  if (c.at == LinkAt::folder_behind_a_link) {
    ASSERT_EQ(::symlink("shared", dir.file("mine").c_str()), 0);
    output = dir.file("mine/sub/secret.png");
    outside.insert("mine");
  }

  EXPECT_EQ(plumo::output_can_be_written(output), c.followed);
  EXPECT_EQ(plumo::write_image_atomically(output, test_image()) == WriteResult::written, c.followed);
  EXPECT_TRUE(fs::is_symlink(link)) << "the link itself must stay";
  EXPECT_EQ(plumo_test::read_file(target) == "secret", !c.followed);
  if (c.followed) {
    EXPECT_FALSE(cv::imread(target).empty());
  }
  EXPECT_EQ(entries(shared), std::set<std::string>{fs::path(link).filename().string()});
  EXPECT_EQ(entries(victim), std::set<std::string>{"secret.png"}) << "a temporary was left";
  EXPECT_EQ(entries(dir.path()), outside);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedFolderLink,
    ::testing::Values(
        SharedLinkCase{"PlantedByAnotherUser", LinkAt::last_name, true, false, false},
        SharedLinkCase{"OwnedByThisUser", LinkAt::last_name, false, false, true},
        SharedLinkCase{"OwnedByTheFoldersOwner", LinkAt::last_name, true, true, true},
        SharedLinkCase{"FolderPlantedByAnotherUser", LinkAt::folder, true, false, false},
        SharedLinkCase{"FolderOwnedByThisUser", LinkAt::folder, false, false, true},
        SharedLinkCase{"FolderOwnedByTheFoldersOwner", LinkAt::folder, true, true, true},
        SharedLinkCase{"FolderPlantedBehindAnAllowedLink", LinkAt::folder_behind_a_link, true, false, false},
        SharedLinkCase{"FolderOwnedByThisUserBehindAnAllowedLink", LinkAt::folder_behind_a_link, false, false,
                       true}),
    [](const ::testing::TestParamInfo<SharedLinkCase>& info) { return std::string(info.param.name); });

// The attack itself, as a root run: with fs.protected_symlinks = 1 the kernel refuses root a
// write through the planted link, and so does the run, before the work.
TEST(HostileOutput, PlantedLinkInASharedFolderIsRefusedAsTheKernelRefusesIt) {
  const Nobody user = nobody();
  if (::geteuid() != 0 || !user.found) GTEST_SKIP() << "needs root and a user nobody to plant the link";
  TempDir dir;
  write_photo(dir.file("in.png"));
  const std::string shared = dir.file("shared");
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string target = dir.file("secret.png");
  plumo_test::write_file(target, "secret");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string link = shared + "/out.png";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), user.uid, user.gid), 0);

  if (plumo_test::read_file("/proc/sys/fs/protected_symlinks").substr(0, 1) == "1") {
    const int fd = ::open(link.c_str(), O_WRONLY);
    EXPECT_LT(fd, 0) << "the kernel let root write through the planted link";
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(errno, EACCES);
  }
  const Outcome run = run_program(dir.file("in.png"), link, dir.file("log"));
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("cannot write output!"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("finished in"), std::string::npos) << "refused only after the work";
  EXPECT_EQ(plumo_test::read_file(target), "secret");
  EXPECT_TRUE(fs::is_symlink(link));
}

// The same attack with the link as a folder of the output path, as root: refused before the
// work, the root folder behind the link untouched.
TEST(HostileOutput, PlantedFolderLinkInASharedFolderIsRefusedBeforeTheWork) {
  const Nobody user = nobody();
  if (::geteuid() != 0 || !user.found) GTEST_SKIP() << "needs root and a user nobody to plant the link";
  TempDir dir;
  write_photo(dir.file("in.png"));
  const std::string shared = dir.file("shared");
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string victim = dir.file("victim");
  fs::create_directory(victim);
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  plumo_test::write_file(victim + "/secret.png", "secret");
  ASSERT_EQ(::chmod((victim + "/secret.png").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (shared + "/sub").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/sub").c_str(), user.uid, user.gid), 0);

  const Outcome run = run_program(dir.file("in.png"), shared + "/sub/secret.png", dir.file("log"));
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("cannot write output!"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("finished in"), std::string::npos) << "refused only after the work";
  EXPECT_EQ(plumo_test::read_file(victim + "/secret.png"), "secret");
  EXPECT_EQ(entries(victim), std::set<std::string>{"secret.png"});
}

// Exchanges the names `a` and `b` in one step where the file system can, else in three.
void exchange(const std::string& a, const std::string& b, const std::string& spare) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 || errno != EINVAL) return;
  if (::rename(a.c_str(), spare.c_str()) == 0) {
    ::rename(b.c_str(), a.c_str());
    ::rename(spare.c_str(), b.c_str());
  }
}

// The race: as nobody, a bounded loop swaps shared/sub between nobody's own folder and a link
// to a root folder, while root writes a photograph of two megapixels to shared/sub/secret.png,
// through the write itself and through the program with -s. Each write lands in nobody's
// folder, the one it checked, or is refused; nothing is written behind the link and no
// temporary is left in either folder.
TEST(HostileOutput, FolderSwappedWithAPlantedLinkDuringTheWriteChangesNothingBehindIt) {
  const Nobody user = nobody();
  if (::geteuid() != 0 || !user.found) GTEST_SKIP() << "needs root and a user nobody to swap the link";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string shared = dir.file("shared");
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string victim = dir.file("victim");
  fs::create_directory(victim);
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  plumo_test::write_file(victim + "/secret.png", "secret");
  ASSERT_EQ(::chmod((victim + "/secret.png").c_str(), 0600), 0);
  cv::Mat photo(1200, 1600, CV_8UC3);
  cv::randu(photo, 0, 256);
  ASSERT_TRUE(cv::imwrite(dir.file("in.png"), photo));

  // Shared with the swapper, which stops between two swaps when told.
  struct Swapping {
    std::atomic<long> swaps{0};
    std::atomic<bool> stop{false};
  };
  void* shared_memory = ::mmap(nullptr, sizeof(Swapping), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared_memory, MAP_FAILED);
  Swapping* const swapping = new (shared_memory) Swapping();
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    ::alarm(120);
    become(user);
    if (::mkdir((shared + "/sub").c_str(), 0755) != 0 || ::symlink(victim.c_str(), (shared + "/alt").c_str()) != 0) {
      ::_exit(1);
    }
    for (long i = 0; i < 100000000 && !swapping->stop.load(); ++i) {
      exchange(shared + "/sub", shared + "/alt", shared + "/spare");
      swapping->swaps.fetch_add(1);
    }
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (swapping->swaps.load() == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
  const long swaps_before = swapping->swaps.load();

  int written = 0, refused = 0;
  for (int i = 0; i < 12; ++i) {
    (plumo::write_image_atomically(shared + "/sub/secret.png", photo) == WriteResult::written ? written : refused)++;
  }
  for (int i = 0; i < 2; ++i) {
    const Outcome run = in_child(nullptr, [&] {
      const int null_in = ::open("/dev/null", O_RDONLY);
      if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
      const std::string input = dir.file("in.png"), output = shared + "/sub/secret.png";
      ::execl(PLUMO_BINARY, PLUMO_BINARY, "-s", "-i", input.c_str(), "-o", output.c_str(), static_cast<char*>(nullptr));
      return 98;
    }, dir.file("log"));
    EXPECT_EQ(run.signal, 0);
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status << "\n" << run.out;
    (run.status == 0 ? written : refused)++;
  }
  const long swaps_during = swapping->swaps.load() - swaps_before;
  swapping->stop.store(true);
  int swapper_status = 0;
  ::waitpid(swapper, &swapper_status, 0);
  ::munmap(shared_memory, sizeof(Swapping));
  ASSERT_TRUE(WIFEXITED(swapper_status) && WEXITSTATUS(swapper_status) == 0) << "the swapper failed";
  std::cout << written << " writes into the checked folder, " << refused << " refused, " << swaps_during
            << " swaps during them\n";

  ASSERT_GT(swaps_during, 0) << "nothing was swapped: the race was not run";
  EXPECT_EQ(plumo_test::read_file(victim + "/secret.png"), "secret") << "written behind the planted link";
  EXPECT_EQ(entries(victim), std::set<std::string>{"secret.png"}) << "a temporary behind the planted link";
  const std::string own = fs::is_symlink(shared + "/sub") ? shared + "/alt" : shared + "/sub";
  for (const std::string& name : entries(own)) EXPECT_EQ(name, "secret.png") << "left behind";
  EXPECT_EQ(entries(shared), (std::set<std::string>{"alt", "sub"}));
}

// ------------------------------------------------------------ whose the new file is

// A root run replacing another user's 0640 file gives the new file that user's owner, group and
// mode, so that its owner can still read it.
TEST(HostileOutput, ReplacedFileKeepsItsOwnerGroupAndMode) {
  const Nobody user = nobody();
  if (::geteuid() != 0 || !user.found) GTEST_SKIP() << "needs root and a user nobody to own the file";
  TempDir dir;
  const std::string output = dir.file("out.png");
  plumo_test::write_file(output, "old");
  ASSERT_EQ(::chown(output.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(::chmod(output.c_str(), 0640), 0);
  ASSERT_EQ(plumo::write_image_atomically(output, test_image()), WriteResult::written);
  struct stat status;
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, user.uid);
  EXPECT_EQ(status.st_gid, user.gid);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_FALSE(cv::imread(output).empty());
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"out.png"});
}

// Without the privilege to give a file away, the new file is this user's, with the old mode.
TEST(HostileOutput, ReplacedFileOfAnotherOwnerIsThisUsersWithoutThePrivilege) {
  const Nobody user = nobody();
  if (::geteuid() != 0 || !user.found) {
    GTEST_SKIP() << "needs root, to make a file of another user, and a user nobody to become";
  }
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // anybody may replace its entries
  const std::string output = dir.file("out.png");
  plumo_test::write_file(output, "old");
  ASSERT_EQ(::chmod(output.c_str(), 0644), 0);  // root's
  const Outcome write = in_child([&] { become(user); }, [&] {
    return plumo::write_image_atomically(output, test_image()) == WriteResult::written ? 0 : 1;
  });
  ASSERT_NE(write.status, 97) << "could not become nobody";
  EXPECT_EQ(write.status, 0);
  struct stat status;
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, user.uid);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_FALSE(cv::imread(output).empty());
}

}  // namespace
