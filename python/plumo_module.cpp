// The Python module plumo: the denoiser on NumPy arrays and the program's run on files.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <plumo/plumo.hpp>

#include "program/run.hpp"

namespace py = pybind11;

namespace plumo {
namespace {

// plumo.Error, created when the module is imported.
PyObject* error_type = nullptr;

[[noreturn]] void raise_error(const RunFailure& failure) {
  py::object error = py::reinterpret_borrow<py::object>(error_type)(failure.message());
  error.attr("message") = failure.message();
  error.attr("detail") = failure.detail().empty() ? py::object(py::none()) : py::str(failure.detail());
  PyErr_SetObject(error_type, error.ptr());
  throw py::error_already_set();
}

std::string shape_text(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    if (axis > 0) text += ", ";
    text += std::to_string(array.shape(axis));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

enum class ChannelOrder { bgr, rgb };

ChannelOrder parse_channel_order(const std::string& order) {
  if (order == "bgr") return ChannelOrder::bgr;
  if (order == "rgb") return ChannelOrder::rgb;
  throw py::value_error("plumo.denoise: channel_order must be \"bgr\" or \"rgb\", got \"" + order + "\"");
}

// Runs `work` on `threads` worker threads of an arena of its own, or on every core. A limit
// above the number of cores is none (and an arena that large is refused by oneTBB).
template <class Work>
auto run_with_threads(const std::optional<int>& threads, Work&& work) {
  if (!threads || *threads >= tbb::info::default_concurrency()) return work();
  tbb::task_arena arena(*threads);
  return arena.execute(std::forward<Work>(work));
}

void check_threads(const char* function, const std::optional<int>& threads) {
  if (threads && *threads < 1) {
    throw py::value_error(std::string(function) + ": threads must be a positive number of worker threads or None, got " +
                          std::to_string(*threads));
  }
}

// The photograph as the 8-bit BGR matrix that plumo::denoise takes: the array's own memory
// where its rows are BGR pixels side by side, else one copy in BGR order.
cv::Mat photograph_from_array(const py::object& object, ChannelOrder order) {
  const std::string expected = "plumo.denoise: expected a numpy.ndarray of shape (H, W, 3) and dtype uint8";
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error(expected + ", got an object of type " +
                         py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>());
  }
  const py::array array = py::reinterpret_borrow<py::array>(object);
  const py::dtype dtype = array.dtype();
  if (dtype.kind() != 'u' || dtype.itemsize() != 1) {
    throw py::type_error(expected + ", got dtype " + py::str(py::object(dtype)).cast<std::string>());
  }
  if (array.ndim() != 3 || array.shape(2) != 3) {
    throw py::value_error(expected + ", got shape " + shape_text(array));
  }
  if (array.shape(0) == 0 || array.shape(1) == 0) {
    throw py::value_error("plumo.denoise: the image is empty (shape " + shape_text(array) + ")");
  }
  constexpr py::ssize_t largest_side = std::numeric_limits<int>::max() / 3;
  if (array.shape(0) > largest_side || array.shape(1) > largest_side) {
    throw py::value_error("plumo.denoise: the image is too large (shape " + shape_text(array) + ")");
  }
  const int rows = static_cast<int>(array.shape(0));
  const int cols = static_cast<int>(array.shape(1));
  const py::ssize_t row_step = array.strides(0);
  const bool rows_of_pixels = array.strides(2) == 1 && array.strides(1) == 3 && row_step >= 3 * cols;
  // The view lives no longer than this call; `array` keeps its memory alive.
  auto* data = static_cast<std::uint8_t*>(const_cast<void*>(array.data()));
  if (rows_of_pixels && order == ChannelOrder::bgr) {
    return cv::Mat(rows, cols, CV_8UC3, data, static_cast<std::size_t>(row_step));
  }
  cv::Mat photograph(rows, cols, CV_8UC3);
  if (rows_of_pixels) {
    cv::cvtColor(cv::Mat(rows, cols, CV_8UC3, data, static_cast<std::size_t>(row_step)), photograph,
                 cv::COLOR_RGB2BGR);
    return photograph;
  }
  // Any strides, negative or zero ones included.
  const auto pixels = array.unchecked<std::uint8_t, 3>();
  const int first = order == ChannelOrder::bgr ? 0 : 2;
  for (int y = 0; y < rows; ++y) {
    auto* out = photograph.ptr<std::uint8_t>(y);
    for (int x = 0; x < cols; ++x) {
      out[3 * x + 0] = pixels(y, x, first);
      out[3 * x + 1] = pixels(y, x, 1);
      out[3 * x + 2] = pixels(y, x, 2 - first);
    }
  }
  return photograph;
}

// A NumPy array that owns `image` (continuous CV_8UC3) without copying it.
py::array array_owning(cv::Mat image) {
  if (!image.isContinuous()) image = image.clone();
  auto* owned = new cv::Mat(std::move(image));
  py::capsule owner(owned, [](void* pointer) { delete static_cast<cv::Mat*>(pointer); });
  const auto rows = static_cast<py::ssize_t>(owned->rows);
  const auto cols = static_cast<py::ssize_t>(owned->cols);
  return py::array_t<std::uint8_t>({rows, cols, py::ssize_t{3}}, {cols * 3, py::ssize_t{3}, py::ssize_t{1}},
                                   owned->ptr<std::uint8_t>(), owner);
}

py::array denoise_array(const py::object& image, const std::string& channel_order, const std::optional<int>& threads) {
  const ChannelOrder order = parse_channel_order(channel_order);
  check_threads("plumo.denoise", threads);
  const cv::Mat photograph = photograph_from_array(image, order);
  cv::Mat denoised;
  {
    py::gil_scoped_release release;
    denoised = run_with_threads(threads, [&] { return denoise(photograph); });
    if (order == ChannelOrder::rgb) cv::cvtColor(denoised, denoised, cv::COLOR_BGR2RGB);
  }
  return array_owning(std::move(denoised));
}

// OpenCV's warnings (a file it cannot open, say) would repeat what plumo.Error says. The
// level is lowered while at least one run is going on and restored after the last.
class QuietOpenCV {
 public:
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
  static inline cv::utils::logging::LogLevel saved_ = cv::utils::logging::LOG_LEVEL_WARNING;
};

void enhance_file(const std::filesystem::path& input, const std::filesystem::path& output, bool less_blurry,
                  const std::optional<int>& threads) {
  check_threads("plumo.enhance_file", threads);
  RunRequest request;
  request.input_path = input.string();
  request.output_path = output.string();
  request.less_blurry = less_blurry;
  request.print_progress = false;
  std::optional<RunFailure> failure;
  {
    py::gil_scoped_release release;
    const QuietOpenCV quiet;
    try {
      run_with_threads(threads, [&] { run_enhancement(request, [](const std::string&) {}); });
    } catch (const RunFailure& run_failure) {
      failure = run_failure;
    } catch (const cv::Exception& error) {
      failure = RunFailure("the photograph could not be enhanced", as_line(error.what()));
    }
  }
  if (failure) raise_error(*failure);
}

}  // namespace
}  // namespace plumo

PYBIND11_MODULE(plumo, module) {
  module.doc() =
      "plumo: a patch-cluster photo denoiser.\n"
      "\n"
      "denoise(image) removes the noise of an H x W x 3 uint8 NumPy array; enhance_file(input,\n"
      "output) does what the plumo program does for one photograph. Both release the GIL and\n"
      "use every core unless threads=N limits them to N worker threads.\n";
  module.attr("__version__") = plumo::version();

  plumo::error_type = PyErr_NewExceptionWithDoc(
      "plumo.Error",
      "A failure of enhance_file: str(error) and error.message are the program's message\n"
      "(\"cannot read input!\", \"cannot write output!\", ...); error.detail is the library's\n"
      "own text when there is one, else None.",
      PyExc_RuntimeError, nullptr);
  if (plumo::error_type == nullptr) throw py::error_already_set();
  module.add_object("Error", py::handle(plumo::error_type));

  module.def("denoise", &plumo::denoise_array, py::arg("image"), py::arg("channel_order") = "bgr",
             py::kw_only(), py::arg("threads") = py::none(),
             R"(Removes the noise of a photograph and returns the denoised photograph.

image: a numpy.ndarray of shape (H, W, 3) and dtype uint8, with any strides (a slice or a
    view is copied once where its pixels are not side by side).
channel_order: "bgr" for arrays from OpenCV (cv2.imread), "rgb" for arrays from
    scikit-image, Pillow or imageio. The noise is measured with the channels weighed as
    blue, green, red, so the order matters; the result has the order of the input.
threads: at most this many worker threads; None uses every core.

Returns a new array of the same shape and dtype: the pixels of the plumo program's
denoising step at full size (its -s run, without the caption). Raises TypeError or
ValueError for anything but an H x W x 3 uint8 array and a known channel order.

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
    denoises it and scales it back.
threads: at most this many worker threads; None uses every core.

The output holds the same bytes as the program's: caption, metadata, written atomically.
Nothing is printed (but for a decoder library's own warning about a broken file, which
the program shows too). A failure raises plumo.Error with the program's message, such as
"cannot read input!" or "cannot write output!", and leaves the output path as it was.

Example:
    >>> import plumo
    >>> plumo.enhance_file("photo.jpg", "photo_clean.jpg", less_blurry=True)
)");
}
