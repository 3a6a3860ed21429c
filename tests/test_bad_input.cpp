// SPDX-License-Identifier: Apache-2.0
// Bad input and awkward output paths, run through the built binary: every run either writes a
// correct output and exits 0, or prints one clear line and exits 1, leaving the output path as
// it was and no temporary file behind. Never a signal, abort, hang or uncaught exception.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "test_support.hpp"

namespace {

namespace fs = plumo_test::fs;
using plumo_test::RunResult;
using plumo_test::TempDir;

// ---------------------------------------------------------------- workspace and fixtures

// The run's folder; a file system mounted inside it is unmounted before the folder goes.
class Workspace {
 public:
  ~Workspace() {
    if (!mount_point_.empty()) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const fs::path& path() const { return dir_.path(); }

  // Mounts a tmpfs of `bytes` at folder `name`; false (with the reason kept) when not allowed.
  bool mount_tiny_tmpfs(const std::string& name, int bytes, unsigned long flags = 0) {
    const std::string target = file(name);
    fs::create_directory(target);
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", target.c_str(), "tmpfs", flags, size.c_str()) != 0) {
      skip_reason = "cannot mount a tmpfs (" + std::string(std::strerror(errno)) + ")";
      return false;
    }
    mount_point_ = target;
    return true;
  }

  std::string skip_reason;  // set by a fixture builder that cannot prepare its case here

 private:
  TempDir dir_;
  std::string mount_point_;
};

using Builder = std::function<void(Workspace&)>;

cv::Mat noisy(int width, int height, int type = CV_8UC3) {
  cv::Mat image(height, width, type);
  cv::theRNG().state = 0x5eed;
  const double top = CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256;
  cv::randu(image, 0, top);
  return image;
}

std::string encode(const std::string& extension, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  if (!cv::imencode(extension, image, bytes)) std::abort();
  return std::string(bytes.begin(), bytes.end());
}

void put(Workspace& w, const std::string& name, const std::string& bytes) {
  plumo_test::write_file(w.file(name), bytes);
}

Builder photo(int width, int height, const std::string& name = "in.png") {
  return [=](Workspace& w) { put(w, name, encode(".png", noisy(width, height))); };
}

// The first `fraction` of a file's bytes, or the first `count` bytes when count > 0.
Builder cut(const std::string& extension, int width, int height, double fraction, size_t count = 0) {
  return [=](Workspace& w) {
    const std::string whole = encode(extension, noisy(width, height));
    const size_t keep = count > 0 ? count : static_cast<size_t>(whole.size() * fraction);
    put(w, "in" + extension, whole.substr(0, keep));
  };
}

uint32_t crc32(const std::string& bytes) {
  return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()),
                                       static_cast<uInt>(bytes.size())));
}

std::string big_endian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string png_chunk(const std::string& type, const std::string& data) {
  return big_endian(static_cast<uint32_t>(data.size())) + type + data +
         big_endian(crc32(type + data));
}

// A well-formed PNG header declaring width x height 8-bit RGB, then a token IDAT and IEND:
// enough for the decoder to read the size and decide on it.
Builder declared_size_png(uint32_t width, uint32_t height) {
  return [=](Workspace& w) {
    const std::string ihdr = big_endian(width) + big_endian(height) + std::string("\x08\x02\x00\x00\x00", 5);
    const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
    put(w, "in.png", std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
                         png_chunk("IDAT", idat) + png_chunk("IEND", ""));
  };
}

Builder image_file(const std::string& name, const cv::Mat& image) {
  return [=](Workspace& w) { ASSERT_TRUE(cv::imwrite(w.file(name), image)); };
}

void two_frame_tiff(Workspace& w) {
  ASSERT_TRUE(cv::imwritemulti(w.file("in.tiff"), std::vector<cv::Mat>{noisy(40, 30), noisy(20, 10)}));
}

Builder then(Builder first, Builder second) {
  return [=](Workspace& w) {
    first(w);
    second(w);
  };
}

Builder file_with(const std::string& name, const std::string& bytes) {
  return [=](Workspace& w) { put(w, name, bytes); };
}

// A folder at the output path, with a file inside that must survive.
void folder_at_output(Workspace& w) {
  fs::create_directory(w.file("out.png"));
  put(w, "out.png/keep", "keep");
}

// An 8 KiB file system already holding a 4 KiB output: the new output does not fit.
void full_file_system(Workspace& w) {
  photo(80, 60)(w);
  if (!w.mount_tiny_tmpfs("full", 8192)) return;
  put(w, "full/out.png", std::string(4096, 'o'));
}

// The photograph fills an 8 KiB file system by itself: its replacement cannot be written.
void photo_filling_file_system(Workspace& w) {
  if (!w.mount_tiny_tmpfs("full", 8192)) return;
  const std::string bytes = encode(".png", noisy(50, 36));
  ASSERT_GT(bytes.size(), 4096u);
  put(w, "full/in.png", bytes);
}

// A folder nobody may write in, whoever runs the tests (permissions do not stop root).
void read_only_folder(Workspace& w) {
  photo(40, 30)(w);
  w.mount_tiny_tmpfs("locked", 8192, MS_RDONLY);
}

Builder link(const std::string& name, const std::string& target) {
  return [=](Workspace& w) { fs::create_symlink(target, w.file(name)); };
}

void folder(Workspace& w) { fs::create_directory(w.file("sub")); }

// The link at `name` is still a link, and the file it points to is a readable image.
std::function<void(const Workspace&)> link_kept(const std::string& name, const std::string& target) {
  return [=](const Workspace& w) {
    EXPECT_TRUE(fs::is_symlink(w.file(name))) << name << " is no longer a link";
    EXPECT_FALSE(cv::imread(w.file(target)).empty()) << "no image in " << target;
  };
}

// ---------------------------------------------------------------- the table

enum class Outcome { written, failed, written_or_failed };

struct BadInputCase {
  const char* name;
  Builder build;
  std::vector<std::string> args;
  Outcome outcome;
  int width = 0, height = 0;  // of the written output
  std::string message;        // on failure: a whole line of standard output or standard error
  std::string evidence = "";  // when set: appears somewhere in standard output or standard error
  std::function<void(const Workspace&)> also = nullptr;  // further checks after the run
  bool before_work = false;  // refused before the enhancement: no task lines printed
  int type = CV_8UC3;         // of the written output
};

BadInputCase checking(BadInputCase c, std::function<void(const Workspace&)> also) {
  c.also = std::move(also);
  return c;
}

// An output that cannot be written is refused right after reading, before any work.
BadInputCase before_work(BadInputCase c) {
  c.before_work = true;
  return c;
}

BadInputCase of_type(BadInputCase c, int type) {
  c.type = type;
  return c;
}

const std::string kCannotRead = "cannot read input!";
const std::string kCannotWrite = "cannot write output!";
const std::string kErrorInOutput = "error in output!";
// Halving a side of one pixel leaves nothing to denoise: refused in one line with the size.
std::string too_small_to_halve(int width, int height) {
  return "plumo: in.png: the photograph is too small to halve: " + std::to_string(width) + " x " +
         std::to_string(height) + " pixels; -s enhances it at full size";
}

BadInputCase written(const char* name, Builder build, std::vector<std::string> args, int width,
                     int height) {
  return {name, std::move(build), std::move(args), Outcome::written, width, height, ""};
}

BadInputCase failed(const char* name, Builder build, std::vector<std::string> args,
                    const std::string& message, const std::string& evidence = "") {
  return {name, std::move(build), std::move(args), Outcome::failed, 0, 0, message, evidence};
}

std::vector<std::string> io(const std::string& input, const std::string& output, bool less_blurry) {
  std::vector<std::string> args{"-i", input, "-o", output};
  if (less_blurry) args.push_back("-s");
  return args;
}

// Photographs of awkward sizes: with -s the output keeps the size; halving a one-pixel side
// gives nothing to scale, which must end in a reported failure.
std::vector<BadInputCase> size_cases() {
  struct Size {
    const char* full;
    const char* halved;
    int width, height;
    int halved_width, halved_height;  // of the output without -s; 0: halving fails
  };
  static const Size sizes[] = {
      {"Photo1x1LessBlurry", "Photo1x1Halved", 1, 1, 0, 0},
      {"Photo1x300LessBlurry", "Photo1x300Halved", 1, 300, 0, 0},
      {"Photo300x1LessBlurry", "Photo300x1Halved", 300, 1, 0, 0},
      {"Photo2x2LessBlurry", "Photo2x2Halved", 2, 2, 2, 2},
      {"Photo9x9LessBlurry", "Photo9x9Halved", 9, 9, 9, 9},
      {"Photo10x10LessBlurry", "Photo10x10Halved", 10, 10, 10, 10},
      {"Photo11x13LessBlurry", "Photo11x13Halved", 11, 13, 11, 13},
  };
  std::vector<BadInputCase> cases;
  for (const Size& s : sizes) {
    cases.push_back(written(s.full, photo(s.width, s.height), io("in.png", "out.png", true), s.width, s.height));
    if (s.halved_width == 0) {
      cases.push_back(failed(s.halved, photo(s.width, s.height), io("in.png", "out.png", false),
                             too_small_to_halve(s.width, s.height)));
    } else {
      cases.push_back(written(s.halved, photo(s.width, s.height), io("in.png", "out.png", false),
                              s.halved_width, s.halved_height));
    }
  }
  return cases;
}

std::vector<BadInputCase> input_cases() {
  const std::string long_name = std::string(246, 'a') + ".png";  // 250 bytes, a legal name
  return {
      failed("EmptyFile", file_with("in.png", ""), io("in.png", "out.png", true), kCannotRead),
      failed("TextNamedPng", file_with("in.png", "just some words\n"), io("in.png", "out.png", true),
             kCannotRead),
      failed("PngCutAfterHeader", cut(".png", 40, 30, 0, 33), io("in.png", "out.png", true), kCannotRead),
      failed("PngCutMidData", cut(".png", 40, 30, 0.5), io("in.png", "out.png", true), kCannotRead),
      // Its lower part would be grey: refused as damaged, before any work.
      before_work(failed("JpegCutMidScan", cut(".jpg", 64, 48, 0.6), io("in.jpg", "out.png", true), kCannotRead,
                         "plumo: in.jpg: the photograph is damaged: its JPEG data ends early")),
      failed("FolderAsInput", [](Workspace& w) { fs::create_directory(w.file("in.png")); },
             io("in.png", "out.png", true), kCannotRead),
      // Stopped by the pixel limit before the decoder is started.
      failed("PngDeclaring100000x100000", declared_size_png(100000, 100000), io("in.png", "out.png", true),
             kCannotRead, "plumo: in.png: the photograph is too large: 100000 x 100000 pixels (the limit is 268435456)"),
      written("Png16Bit", image_file("in.png", noisy(40, 30, CV_16UC3)), io("in.png", "out.png", true), 40, 30),
      written("PngGrey", image_file("in.png", noisy(40, 30, CV_8UC1)), io("in.png", "out.png", true), 40, 30),
      of_type(written("PngWithAlpha", image_file("in.png", noisy(40, 30, CV_8UC4)), io("in.png", "out.png", true),
                      40, 30),
              CV_8UC4),
      written("TiffTwoFramesGivesTheFirst", two_frame_tiff, io("in.tiff", "out.png", true), 40, 30),
      // A failed run leaves a file already at the output path as it was.
      failed("BrokenInputKeepsExistingOutput", then(cut(".png", 40, 30, 0.5), file_with("out.png", "precious")),
             io("in.png", "out.png", true), kCannotRead),
      failed("FailedHalvingKeepsExistingOutput", then(photo(1, 40), file_with("out.png", "precious")),
             io("in.png", "out.png", false), too_small_to_halve(1, 40)),
      // Output paths.
      before_work(failed("OutputIsAFolder", then(photo(40, 30), folder_at_output),
                         io("in.png", "out.png", true), kCannotWrite)),
      before_work(failed("OutputFolderMissing", photo(40, 30), io("in.png", "nowhere/out.png", true),
                         kCannotWrite)),
      before_work(failed("OutputFolderReadOnly", read_only_folder, io("in.png", "locked/out.png", true),
                         kCannotWrite)),
      failed("OutputOnFullFileSystem", full_file_system, io("in.png", "full/out.png", true), kCannotWrite),
      written("TemporaryNameFitsBesideLongOutputName", photo(40, 30), io("in.png", long_name, true), 40, 30),
      // A link at the output path: the image goes where it points, and the link stays.
      checking(written("OutputLinkKeptAndItsTargetReplaced",
                       then(photo(40, 30), then(file_with("target.png", "old"), link("out.png", "target.png"))),
                       io("in.png", "out.png", true), 40, 30),
               link_kept("out.png", "target.png")),
      checking(written("DanglingOutputLinkCreatesItsTargetBesideIt",
                       then(photo(40, 30), then(folder, link("sub/out.png", "made.png"))),
                       io("in.png", "sub/out.png", true), 40, 30),
               link_kept("sub/out.png", "sub/made.png")),
      // The output replacing its own input.
      written("OutputIsInputLessBlurry", photo(200, 80), io("in.png", "in.png", true), 200, 80),
      written("OutputIsInputHalved", photo(201, 81), io("in.png", "in.png", false), 201, 81),
      // Readable by its content, unwritable by its name: the photograph stays as it was.
      before_work(failed("OutputIsInputWithUnwritableExtension", photo(40, 30, "in.xyz"),
                         io("in.xyz", "in.xyz", true), kErrorInOutput)),
      failed("OutputIsInputOnFullFileSystem", photo_filling_file_system, io("full/in.png", "full/in.png", true),
             kCannotWrite),
      failed("OutputIsInputFailedHalving", photo(1, 40), io("in.png", "in.png", false), too_small_to_halve(1, 40)),
  };
}

// ---------------------------------------------------------------- checks

// What a path holds: nothing, a file's bytes, or a folder's listing.
struct PathState {
  enum Kind { absent, file, folder, other } kind = absent;
  std::string bytes;
  std::set<std::string> entries;
  bool operator==(const PathState& o) const {
    return kind == o.kind && bytes == o.bytes && entries == o.entries;
  }
};

std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

PathState state_of(const fs::path& path) {
  PathState state;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) return state;
  if (status.type() == fs::file_type::regular) {
    state.kind = PathState::file;
    state.bytes = plumo_test::read_file(path.string());
  } else if (status.type() == fs::file_type::directory) {
    state.kind = PathState::folder;
    state.entries = listing(path);
  } else {
    state.kind = PathState::other;
  }
  return state;
}

std::string describe(const PathState& s) {
  switch (s.kind) {
    case PathState::absent: return "nothing";
    case PathState::file: return "a file of " + std::to_string(s.bytes.size()) + " bytes";
    case PathState::folder: return "a folder of " + std::to_string(s.entries.size()) + " entries";
    default: return "something that is neither file nor folder";
  }
}

bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

std::string output_argument(const std::vector<std::string>& args) {
  const auto o = std::find(args.begin(), args.end(), "-o");
  return o != args.end() && o + 1 != args.end() ? *(o + 1) : std::string();
}

constexpr int kTimeoutStatus = 124;  // what timeout(1) exits with when the time ran out

// Runs the binary under a time limit; a hang shows as kTimeoutStatus.
RunResult run_limited(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> words{"-k", "5", "60", PLUMO_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return plumo_test::run_plumo(words, cwd, "timeout");
}

// Rows are named by the test name; their bytes say nothing.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, WritesAWholeOutputOrFailsCleanly) {
  const BadInputCase& c = GetParam();
  Workspace w;
  c.build(w);
  if (!w.skip_reason.empty()) GTEST_SKIP() << w.skip_reason;
  if (HasFatalFailure()) return;

  const fs::path output = w.path() / output_argument(c.args);
  const fs::path output_folder = output.parent_path();
  const PathState output_before = state_of(output);
  const std::set<std::string> folder_before = listing(output_folder);

  const RunResult r = run_limited(c.args, w.path());
  const std::string both = "stdout:\n" + r.out + "stderr:\n" + r.err;

  ASSERT_FALSE(r.signalled) << "killed by a signal\n" << both;
  ASSERT_NE(r.status, kTimeoutStatus) << "hang\n" << both;
  // Under the sanitizers a memory fault ends with status 1 too: their reports tell it apart.
  for (const char* crash : {"terminate called", "Sanitizer", "runtime error:"}) {
    EXPECT_EQ(r.err.find(crash), std::string::npos) << both;
  }
  ASSERT_TRUE(r.status == 0 || r.status == 1) << "exit status " << r.status << "\n" << both;

  const bool succeeded = r.status == 0;
  if (c.outcome == Outcome::written) {
    ASSERT_TRUE(succeeded) << "expected an output\n" << both;
  }
  if (c.outcome == Outcome::failed) {
    EXPECT_FALSE(succeeded) << "expected a failure\n" << both;
  }
  if (c.before_work) {
    EXPECT_EQ(r.out.find(" tasks\n"), std::string::npos) << "refused only after the work\n" << both;
  }
  if (!c.evidence.empty()) {
    EXPECT_NE(both.find(c.evidence), std::string::npos) << "no \"" << c.evidence << "\"\n" << both;
  }

  if (succeeded) {
    const cv::Mat out = cv::imread(output.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(out.empty()) << "no readable image at " << output;
    EXPECT_EQ(out.cols, c.width);
    EXPECT_EQ(out.rows, c.height);
    EXPECT_EQ(out.type(), c.type);
  } else {
    EXPECT_TRUE(has_line(r.out, c.message) || has_line(r.err, c.message))
        << "no line \"" << c.message << "\"\n" << both;
    const PathState output_after = state_of(output);
    EXPECT_TRUE(output_after == output_before)
        << "output path held " << describe(output_before) << ", now " << describe(output_after);
  }

  if (c.also) c.also(w);

  // Nothing new beside the output but the output itself: no temporary file survives.
  std::set<std::string> written_names{output.filename().string()};
  if (fs::is_symlink(output)) written_names.insert(fs::read_symlink(output).filename().string());
  for (const std::string& name : listing(output_folder)) {
    const bool is_output = succeeded && written_names.count(name) > 0;
    EXPECT_TRUE(folder_before.count(name) > 0 || is_output) << "left behind: " << name;
  }
}

std::vector<BadInputCase> all_cases() {
  std::vector<BadInputCase> cases = input_cases();
  const std::vector<BadInputCase> sizes = size_cases();
  cases.insert(cases.end(), sizes.begin(), sizes.end());
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
