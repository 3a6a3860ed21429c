// SPDX-License-Identifier: Apache-2.0
// The compiled part of the Python package plumo (plumo._plumo): the denoiser on NumPy arrays
// and the program's run on files, each run on a thread of its own while the calling thread
// waits for it and for Ctrl-C.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <plumo/denoise.hpp>
#include <plumo/plumo.hpp>

#include "photo_file/printable_text.hpp"
#include "program/run.hpp"

namespace py = pybind11;

namespace plumo {
namespace {

// plumo.Error and plumo.InputNotFoundError (a plumo.Error and a FileNotFoundError), created
// when the module is imported.
PyObject* error_type = nullptr;
// Stays null until the module initialiser below creates it; raise_error borrows both types, so it
// can only run after the module has been imported.
PyObject* not_found_type = nullptr;

// The reason lines of the run (what the program prints on standard error), gathered.
struct Reasons {
  // Guards lines because the sink is called on the run's own thread, not the Python caller's,
  // while joined may be called from another thread.
  std::mutex mutex;
  std::vector<std::string> lines;
  // The returned sink captures this, so the Reasons must outlive every call to it; enhance_file
  // keeps it as a local that lives past the worker's join.
  NoticeSink sink() {
    return [this](const std::string& line) {
      const std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
  }
  // Lines are joined by single newlines with none trailing: {"a", "b"} gives "a\nb", and no lines
  // give an empty string.
  std::string joined() {
    const std::lock_guard<std::mutex> lock(mutex);
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
  }
};

// The path that a failure of the run concerns, as Python gave it.
[[noreturn]] void raise_error(const RunFailure& failure, const std::string& reason, const py::object& input,
                              const py::object& output) {
  // The failure is taken to concern the input unless its message mentions "output": "cannot write
  // output!" picks output, "cannot read input!" picks input.
  const bool about_input = failure.message().find("output") == std::string::npos;
  // str or bytes, as Python's own errors name a path.
  const py::object path = py::module_::import("os").attr("fspath")(about_input ? input : output);
  // For example "cannot read input! 'photo.jpg'", since repr quotes a str and shows b'...' for
  // bytes.
  std::string text = failure.message() + " " + py::repr(path).cast<std::string>();
  // The program's lines begin with its name and the photograph's; here the exception names them.
  std::string reason_text;
  {
    // The input is encoded with os.fsencode and passed through printable_text so the prefix
    // matches, byte for byte, how the program names the photograph in its lines.
    const std::string input_text =
        py::bytes(py::module_::import("os").attr("fsencode")(py::module_::import("os").attr("fspath")(input)))
            .cast<std::string>();
    const std::string named = "plumo: " + printable_text(input_text) + ": ";
    // Splits the reason on newlines; at <= size lets the last line in, and a trailing newline
    // yields a final empty line that is dropped. An empty reason gives one empty line and no text.
    std::size_t at = 0;
    while (at <= reason.size()) {
      std::size_t end = reason.find('\n', at);
      if (end == std::string::npos) end = reason.size();
      std::string line = reason.substr(at, end - at);
      // "plumo: photo.jpg: not a photograph format plumo reads: ..." becomes "not a photograph
      // format plumo reads: ..."; other lines lose just the 7 bytes of "plumo: ".
      if (line.rfind(named, 0) == 0) {
        line.erase(0, named.size());
      } else if (line.rfind("plumo: ", 0) == 0) {
        line.erase(0, 7);
      }
      if (!line.empty()) reason_text += (reason_text.empty() ? "" : "\n") + line;
      at = end + 1;
    }
  }
  // The message then reads like "cannot read input! 'x.jpg': reason line".
  if (!reason_text.empty()) text += ": " + reason_text;
  std::error_code status_error;
  // Only a failed read of an input with no directory entry counts as missing; symlink_status makes
  // a dangling link count as present, and with status_error set, any other failure gives type none
  // rather than not_found, so nothing throws here.
  const bool missing = about_input && failure.message() == "cannot read input!" &&
                       std::filesystem::symlink_status(
                           std::filesystem::path(py::bytes(py::module_::import("os").attr("fsencode")(path))
                                                     .cast<std::string>()),
                           status_error)
                               .type() == std::filesystem::file_type::not_found;
  py::object error;
  if (missing) {
    // errno, strerror and filename as Python's own file functions give them; str() as above.
    if (reason_text.empty()) text += std::string(": ") + std::strerror(ENOENT);
    // Built from the text alone, so errno, strerror and filename are set as attributes afterwards;
    // a one-argument OSError leaves them None.
    error = py::reinterpret_borrow<py::object>(not_found_type)(text);
    error.attr("errno") = ENOENT;
    error.attr("strerror") = std::strerror(ENOENT);
    error.attr("filename") = path;
  } else {
    error = py::reinterpret_borrow<py::object>(error_type)(text);
    error.attr("filename") = path;
  }
  // message, detail and reason are kept apart for callers that test them; detail and reason are
  // None when empty.
  error.attr("message") = failure.message();
  error.attr("detail") = failure.detail().empty() ? py::object(py::none()) : py::str(failure.detail());
  error.attr("reason") = reason.empty() ? py::object(py::none()) : py::str(reason);
  // Sets the built instance as the pending Python error; error_already_set then carries that same
  // object out through pybind11.
  PyErr_SetObject(missing ? not_found_type : error_type, error.ptr());
  throw py::error_already_set();
}

// Runs `work` on a thread of its own while this one, without the GIL, waits for it and for a
// signal: Python's handler runs (Ctrl-C raises KeyboardInterrupt) within a poll interval,
// `cancel` is set, and once the work has stopped the handler's exception is raised. Any
// other exception of the work is raised again here.
template <class Work>
void run_interruptibly(std::atomic<bool>& cancel, Work&& work) {
  // Bounds how late a signal is noticed: about 50 ms, plus the time the work takes to see cancel.
  constexpr auto poll_interval = std::chrono::milliseconds(50);
  std::exception_ptr failure;
  // Filled only when a signal handler raises; emplace fetches the pending Python exception.
  std::optional<py::error_already_set> interrupt;
  {
    // The GIL stays released for the whole wait so other Python threads run; it is taken back only
    // briefly for each signal check.
    py::gil_scoped_release release;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // The worker captures locals by reference; the join below happens before they leave this
    // block.
    std::thread worker([&] {
      try {
        work();
      } catch (...) {
        // Caught here because an exception escaping a std::thread would end the process.
        failure = std::current_exception();
      }
      // done is set under the mutex so the waiting predicate cannot miss it between checks.
      const std::lock_guard<std::mutex> lock(mutex);
      done = true;
      finished.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns false on each timeout while done is still false, which gives one signal
    // check per interval.
    while (!finished.wait_for(lock, poll_interval, [&] { return done; })) {
      // After the first interrupt no more signals are checked; later ones stay pending for Python
      // after this call returns.
      if (interrupt) continue;
      // Released before taking the GIL so the worker can still lock the mutex and report done
      // while this thread waits for the GIL.
      lock.unlock();
      {
        py::gil_scoped_acquire acquire;
        // Runs Python's signal handlers on this thread; a nonzero result means a handler raised,
        // for example KeyboardInterrupt on Ctrl-C.
        if (PyErr_CheckSignals() != 0) {
          interrupt.emplace();  // takes the handler's exception
          cancel = true;
        }
      }
      lock.lock();
    }
    lock.unlock();
    worker.join();
  }
  // Thrown after the GIL is held again, and before failure, so the Cancelled that setting cancel
  // causes in the work is never what Python sees.
  if (interrupt) throw std::move(*interrupt);
  if (failure) std::rethrow_exception(failure);
}

// Mimics Python's tuple repr: (2, 3, 4), (5,) for one axis, () for none.
std::string shape_text(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    if (axis > 0) text += ", ";
    text += std::to_string(array.shape(axis));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

enum class ColourOrder { bgr, rgb };

// Matching is case-sensitive: "BGR" is refused.
ColourOrder parse_channel_order(const std::string& order) {
  if (order == "bgr") return ColourOrder::bgr;
  if (order == "rgb") return ColourOrder::rgb;
  throw py::value_error("plumo.denoise: channel_order must be \"bgr\" or \"rgb\", got \"" + order + "\"");
}

// Runs `work` on `threads` worker threads of an arena of its own, or on every core of the
// process's CPU set. A limit above that number is none (an arena that large is refused).
template <class Work>
auto run_with_threads(const std::optional<int>& threads, Work&& work) {
  // None, or a limit at least the default concurrency, runs on the caller's arena; threads=4 on an
  // 8-core set builds an arena of 4.
  if (!threads || *threads >= tbb::info::default_concurrency()) return work();
  tbb::task_arena arena(*threads);
  // execute returns what work returns, so both paths give the same result type.
  return arena.execute(std::forward<Work>(work));
}

// Zero and negative limits are refused; None passes.
void check_threads(const char* function, const std::optional<int>& threads) {
  if (threads && *threads < 1) {
    throw py::value_error(std::string(function) + ": threads must be a positive number of worker threads or None, got " +
                          std::to_string(*threads));
  }
}

// The image's pixels side by side, rows `stride` bytes apart: the array's own memory where
// its rows are like that, else a copy. The result lives no longer than `array`.
struct Pixels {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  // Holds the pixels only on the copying path; moving a Pixels keeps the vector's buffer, so data
  // stays valid.
  std::vector<std::uint8_t> copy;
};

Pixels pixels_of(const py::array& array, int rows, int cols, int channels) {
  Pixels pixels;
  const py::ssize_t pixel_step = array.ndim() == 3 ? array.strides(1) : array.strides(1);
  const bool side_by_side = (array.ndim() == 2 || array.strides(2) == 1) && pixel_step == channels &&
                            array.strides(0) >= static_cast<py::ssize_t>(cols) * channels;
  if (side_by_side) {
    pixels.data = static_cast<const std::uint8_t*>(array.data());
    pixels.stride = static_cast<std::size_t>(array.strides(0));
    return pixels;
  }
  // Any strides, negative or zero ones included.
  pixels.stride = static_cast<std::size_t>(cols) * channels;
  // The copy is packed: rows exactly cols * channels bytes apart.
  pixels.copy.resize(pixels.stride * rows);
  const auto* base = static_cast<const std::uint8_t*>(array.data());
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Offsets use the signed strides from data(), which NumPy points at element [0, 0], so
        // flipped views read backwards correctly.
        py::ssize_t offset = y * array.strides(0) + x * array.strides(1);
        if (array.ndim() == 3) offset += c * array.strides(2);
        pixels.copy[y * pixels.stride + x * channels + c] = base[offset];
      }
    }
  }
  pixels.data = pixels.copy.data();
  return pixels;
}

// Checks run cheapest first: channel order and threads, then type, dtype, shape, emptiness and
// size.
py::array denoise_array(const py::object& object, const std::string& channel_order,
                        const std::optional<int>& threads) {
  const ColourOrder colours = parse_channel_order(channel_order);
  check_threads("plumo.denoise", threads);
  const std::string expected =
      "plumo.denoise: expected a numpy.ndarray of shape (H, W), (H, W, 3) or (H, W, 4) and dtype uint8";
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error(expected + ", got an object of type " +
                         py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>());
  }
  const py::array array = py::reinterpret_borrow<py::array>(object);
  const py::dtype dtype = array.dtype();
  // Kind 'u' with one byte is uint8 only; int8 (kind 'i') and bool (kind 'b') are refused.
  if (dtype.kind() != 'u' || dtype.itemsize() != 1) {
    throw py::type_error(expected + ", got dtype " + py::str(py::object(dtype)).cast<std::string>());
  }
  const bool grey = array.ndim() == 2;
  if (!grey && (array.ndim() != 3 || (array.shape(2) != 3 && array.shape(2) != 4))) {
    throw py::value_error(expected + ", got shape " + shape_text(array));
  }
  if (array.shape(0) == 0 || array.shape(1) == 0) {
    throw py::value_error("plumo.denoise: the image is empty (shape " + shape_text(array) + ")");
  }
  // Each side stays below INT_MAX / 4 (536870911), so the ints below and a row of up to four
  // channels stay within int.
  constexpr py::ssize_t largest_side = std::numeric_limits<int>::max() / 4;
  if (array.shape(0) > largest_side || array.shape(1) > largest_side) {
    throw py::value_error("plumo.denoise: the image is too large (shape " + shape_text(array) + ")");
  }
  const int rows = static_cast<int>(array.shape(0));
  const int cols = static_cast<int>(array.shape(1));
  const int channels = grey ? 1 : static_cast<int>(array.shape(2));
  // Grey ignores channel_order, though it was still validated above.
  ChannelOrder order = ChannelOrder::grey;
  if (channels == 3) order = colours == ColourOrder::bgr ? ChannelOrder::bgr : ChannelOrder::rgb;
  if (channels == 4) order = colours == ColourOrder::bgr ? ChannelOrder::bgra : ChannelOrder::rgba;

  const Pixels pixels = pixels_of(array, rows, cols, channels);
  std::vector<py::ssize_t> shape{rows, cols};
  if (!grey) shape.push_back(channels);
  // A fresh C-contiguous array, so its rows are exactly out_stride apart.
  py::array_t<std::uint8_t> result(shape);
  std::uint8_t* out = result.mutable_data();
  const std::size_t out_stride = static_cast<std::size_t>(cols) * channels;
  std::atomic<bool> cancel{false};
  DenoiseOptions options;
  options.threads = threads ? *threads : 0;
  options.cancel = &cancel;
  // The library takes width before height, hence cols before rows.
  run_interruptibly(cancel, [&] { denoise(pixels.data, cols, rows, pixels.stride, order, out, out_stride, options); });
  return std::move(result);
}

// A path argument as the bytes the file system takes: str, bytes or os.PathLike, without a
// NUL byte, which no path holds.
std::string path_argument(const char* function, const char* name, const py::object& value) {
  py::object path;
  try {
    // os.fsencode accepts str, bytes and os.PathLike; only its TypeError is reworded, other errors
    // such as an unencodable name propagate.
    path = py::module_::import("os").attr("fsencode")(value);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_TypeError)) throw;
    throw py::type_error(std::string(function) + ": " + name + " must be a path (str, bytes or os.PathLike), got " +
                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  }
  std::string bytes = path.cast<std::string>();
  // A NUL byte would cut the path short at the C level, so it is refused.
  if (bytes.find('\0') != std::string::npos) {
    throw py::value_error(std::string(function) + ": " + name + " holds a NUL byte, which no path can: " +
                          py::repr(value).cast<std::string>());
  }
  return bytes;
}

bool flag_argument(const char* function, const char* name, const py::object& value) {
  // Only the two bool objects pass; 1, 0 and None are refused.
  if (!PyBool_Check(value.ptr())) {
    throw py::type_error(std::string(function) + ": " + name + " must be True or False, got " +
                         py::repr(value).cast<std::string>());
  }
  return value.ptr() == Py_True;
}

// OpenCV's warnings (a file it cannot open, say) would repeat what plumo.Error says. The
// level is lowered while at least one run is going on and restored after the last.
class QuietOpenCV {
 public:
  // The log level is process-wide, so concurrent runs share one counter: the first saves the level
  // and lowers it, the last restores it.
  QuietOpenCV() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (runs_++ == 0) {
      saved_ = cv::utils::logging::getLogLevel();
      cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    }
  }
  ~QuietOpenCV() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--runs_ == 0) cv::utils::logging::setLogLevel(saved_);
  }
  QuietOpenCV(const QuietOpenCV&) = delete;
  QuietOpenCV& operator=(const QuietOpenCV&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int runs_ = 0;
  // Overwritten by the first run before it is ever restored.
  static inline cv::utils::logging::LogLevel saved_ = cv::utils::logging::LOG_LEVEL_WARNING;
};

void enhance_file(const py::object& input, const py::object& output, const py::object& less_blurry,
                  const std::optional<int>& threads) {
  // All arguments are checked before the worker thread starts, so bad ones raise at once.
  RunRequest request;
  request.input_path = path_argument("plumo.enhance_file", "input", input);
  request.output_path = path_argument("plumo.enhance_file", "output", output);
  request.less_blurry = flag_argument("plumo.enhance_file", "less_blurry", less_blurry);
  request.print_progress = false;
  check_threads("plumo.enhance_file", threads);
  Reasons reasons;
  std::optional<RunFailure> failure;
  std::atomic<bool> cancel{false};
  run_interruptibly(cancel, [&] {
    // Lives on the worker thread for the run's whole span and restores the level even when the run
    // throws.
    const QuietOpenCV quiet;
    try {
      run_with_threads(threads, [&] { run_enhancement(request, reasons.sink(), &cancel); });
    } catch (const RunFailure& run_failure) {
      failure = run_failure;
    } catch (const Cancelled&) {
      // Passes cancellation on to run_interruptibly, which raises the KeyboardInterrupt instead.
      throw;
    } catch (const cv::Exception& error) {
      // An OpenCV error becomes a RunFailure with a fixed message, the library's text kept as its
      // detail.
      failure = RunFailure("the photograph could not be enhanced", as_line(error.what()));
    }
  });
  // Raised after the worker has joined, so reasons holds every line the run gave.
  if (failure) raise_error(*failure, reasons.joined(), input, output);
}

}  // namespace
}  // namespace plumo

PYBIND11_MODULE(_plumo, module) {
  module.doc() =
      "plumo: a patch-cluster photo denoiser.\n"
      "\n"
      "denoise(image) removes the noise of an H x W x 3 uint8 NumPy array; enhance_file(input,\n"
      "output) does what the plumo program does for one photograph. Both release the GIL and\n"
      "use every core unless threads=N limits them to N worker threads.\n";
  module.attr("__version__") = plumo::version();

  // Derived from RuntimeError; a null result means Python already holds the error, raised at the
  // next check.
  plumo::error_type = PyErr_NewExceptionWithDoc(
      "plumo.Error",
      "A failure of enhance_file. error.message is the program's message (\"cannot read input!\",\n"
      "\"cannot write output!\", ...); error.filename the path it concerns; error.reason the\n"
      "program's lines on standard error (\"plumo: not a photograph format plumo reads: ...\"),\n"
      "else None; error.detail the library's own text, else None. str(error) says all three.",
      PyExc_RuntimeError, nullptr);
  if (plumo::error_type == nullptr) throw py::error_already_set();
  module.add_object("Error", py::handle(plumo::error_type));
  // InputNotFoundError has two bases, so except plumo.Error and except FileNotFoundError both
  // catch it.
  const py::tuple not_found_bases = py::make_tuple(py::handle(plumo::error_type), py::handle(PyExc_FileNotFoundError));
  plumo::not_found_type = PyErr_NewExceptionWithDoc(
      "plumo.InputNotFoundError",
      "The input of enhance_file does not exist: a plumo.Error and a FileNotFoundError (errno,\n"
      "filename), as Python's own file functions raise it.",
      not_found_bases.ptr(), nullptr);
  if (plumo::not_found_type == nullptr) throw py::error_already_set();
  module.add_object("InputNotFoundError", py::handle(plumo::not_found_type));

  // channel_order may be given by position; threads only by keyword.
  module.def("denoise", &plumo::denoise_array, py::arg("image"), py::arg("channel_order") = "bgr",
             py::kw_only(), py::arg("threads") = py::none(),
             R"(Removes the noise of a photograph and returns the denoised photograph.

image: a numpy.ndarray of dtype uint8 and shape (H, W, 3), (H, W, 4) or (H, W) (grey), with
    any strides (a slice or a view is copied once where its pixels are not side by side).
    A fourth channel (alpha) comes back as it was; grey comes back grey.
channel_order: "bgr" for arrays from OpenCV (cv2.imread), "rgb" for arrays from
    scikit-image, Pillow or imageio. The noise is measured with the channels weighed as
    blue, green, red, so the order matters; the result has the order of the input.
threads: at most this many worker threads; None uses every core the process may run on
    (os.sched_getaffinity(0)).

Ctrl-C stops the call within a fraction of a second (KeyboardInterrupt).

Returns a new array of the same shape and dtype: the pixels of the plumo program's
denoising step at full size (its -s run, without the caption). Raises TypeError or
ValueError for any other array and for an unknown channel order.

Example:
    >>> import cv2, plumo
    >>> clean = plumo.denoise(cv2.imread("photo.jpg"))
    >>> cv2.imwrite("photo_clean.png", clean)
    >>> import skimage.io
    >>> clean_rgb = plumo.denoise(skimage.io.imread("photo.jpg"), channel_order="rgb")
)");

  module.def("enhance_file", &plumo::enhance_file, py::arg("input"), py::arg("output"),
             py::arg("less_blurry") = false, py::kw_only(), py::arg("threads") = py::none(),
             R"(Enhances one photograph file into another, as `plumo [-s] -i input -o output` does.

input, output: paths (str, bytes or os.PathLike). The output's format follows its extension.
less_blurry: True denoises at full size (the program's -s); False halves the photograph,
    denoises it and scales it back. Only True or False.
threads: at most this many worker threads; None uses every core the process may run on
    (os.sched_getaffinity(0)).

The output holds the same bytes as the program's: caption, metadata, written atomically.
Nothing is printed (but for a decoder library's own warning about a broken file, which
the program shows too). A failure raises plumo.Error with the program's message, such as
"cannot read input!" or "cannot write output!", the path and the reason, and leaves the
output path as it was; a missing input raises plumo.InputNotFoundError, a FileNotFoundError
too. Ctrl-C stops the run within a fraction of a second (KeyboardInterrupt) and leaves the
output path as it was.

Example:
    >>> import plumo
    >>> plumo.enhance_file("photo.jpg", "photo_clean.jpg", less_blurry=True)
)");
}
