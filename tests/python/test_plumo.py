# SPDX-License-Identifier: Apache-2.0
# The Python module against the program and the C++ library: the same pixels and bytes,
# the same messages, every kind of array, the GIL released, the stub and the docstrings.
import ast
import concurrent.futures
import errno
import os
import pathlib
import re
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

import plumo
from conftest import colourful_photo, required_path, run_program


def library_denoise(tmp_path, image):
    """plumo::denoise called from C++ on the same pixels."""
    tool = required_path("PLUMO_DENOISE_TOOL")
    source, result = tmp_path / "library_in.png", tmp_path / "library_out.png"
    assert cv2.imwrite(str(source), image)
    subprocess.run([str(tool), str(source), str(result)], check=True)
    return cv2.imread(str(result), cv2.IMREAD_COLOR)


def caption_mask(shape):
    """Where the program's caption may touch: its text drawn as the program places it, grown."""
    rows, cols = shape[:2]
    mask = np.zeros((rows, cols), np.uint8)
    cv2.putText(mask, "www.plumo.photo", (cols // 2 - 100, rows - 50), cv2.FONT_HERSHEY_COMPLEX_SMALL,
                1.0, 255, 2, cv2.LINE_AA)
    return cv2.dilate(mask, np.ones((5, 5), np.uint8)) > 0


# ---------------------------------------------------------------- the module as installed

def test_module_is_the_one_under_test():
    expected = os.environ.get("PLUMO_MODULE_DIR")
    if expected:
        assert pathlib.Path(plumo.__file__).resolve().parent == pathlib.Path(expected).resolve()


def test_version_is_the_project_version():
    assert plumo.__version__ == os.environ["PLUMO_EXPECTED_VERSION"]


def test_docstrings_show_the_signature_and_an_example():
    assert plumo.__doc__
    for function, signature in [(plumo.denoise, "denoise(image"), (plumo.enhance_file, "enhance_file(input")]:
        assert function.__doc__.lstrip().startswith(signature)
        assert "Example:" in function.__doc__ and ">>> " in function.__doc__


def test_stub_lies_beside_the_module_and_names_what_it_holds():
    stub = pathlib.Path(plumo.__file__).parent / "_plumo.pyi"
    assert (stub.parent / "py.typed").is_file()
    tree = ast.parse(stub.read_text())
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    classes = {node.name for node in tree.body if isinstance(node, ast.ClassDef)}
    public = {name for name in dir(plumo) if not name.startswith("_")}
    assert public == set(functions) | classes
    for name, node in functions.items():
        # "denoise(image: object, channel_order: str = 'bgr', *, threads: ...) -> numpy.ndarray"
        first_line = getattr(plumo, name).__doc__.lstrip().splitlines()[0]
        positional, _, keyword_only = first_line.split("(", 1)[1].split(") ->")[0].partition("*,")
        assert [a.arg for a in node.args.args] == re.findall(r"(\w+):", positional), name
        assert [a.arg for a in node.args.kwonlyargs] == re.findall(r"(\w+):", keyword_only), name


def test_error_is_a_runtime_error():
    assert issubclass(plumo.Error, RuntimeError)


# ---------------------------------------------------------------- denoise: the pixels

def test_denoise_gives_the_pixels_of_the_library(tmp_path, noisy, colourful):
    for image in (noisy, colourful):
        denoised = plumo.denoise(image)
        assert denoised.shape == image.shape and denoised.dtype == np.uint8
        assert not np.array_equal(denoised, image)
        np.testing.assert_array_equal(denoised, library_denoise(tmp_path, image))


def test_denoise_gives_the_full_size_run_of_the_program_outside_the_caption(tmp_path, plumo_binary,
                                                                          colourful):
    source, result = tmp_path / "in.png", tmp_path / "out.png"
    cv2.imwrite(str(source), colourful)
    run = run_program(plumo_binary, "-s", "-i", source, "-o", result)
    assert run.returncode == 0, run.stdout + run.stderr
    program = cv2.imread(str(result), cv2.IMREAD_COLOR)
    denoised = plumo.denoise(colourful)
    outside = ~caption_mask(colourful.shape)
    np.testing.assert_array_equal(denoised[outside], program[outside])
    assert np.any(denoised[~outside] != program[~outside]), "the program's caption is missing"


def test_denoise_leaves_its_input_alone_and_returns_a_new_writable_array(colourful):
    before = colourful.copy()
    denoised = plumo.denoise(colourful)
    np.testing.assert_array_equal(colourful, before)
    assert not np.shares_memory(denoised, colourful)
    assert denoised.flags.c_contiguous and denoised.flags.writeable
    denoised[0, 0] = 0
    np.testing.assert_array_equal(plumo.denoise(colourful)[1:], denoised[1:])


def test_rgb_and_bgr_give_the_same_photograph(colourful):
    bgr = plumo.denoise(colourful)
    rgb_input = np.ascontiguousarray(colourful[:, :, ::-1])
    np.testing.assert_array_equal(plumo.denoise(rgb_input, channel_order="rgb"), bgr[:, :, ::-1])
    np.testing.assert_array_equal(plumo.denoise(rgb_input, "rgb"), bgr[:, :, ::-1])
    # The order matters: the same array taken as BGR is another photograph.
    assert not np.array_equal(plumo.denoise(rgb_input, "bgr"), bgr[:, :, ::-1])


def strided_views(image):
    """Views of one array that are not C-contiguous pixels, each with its own reason."""
    padded = np.zeros((image.shape[0] + 4, image.shape[1] + 6, 3), np.uint8)
    padded[2:-2, 3:-3] = image
    alpha = np.dstack([image, np.full(image.shape[:2], 255, np.uint8)])
    read_only = image.copy()
    read_only.flags.writeable = False
    return {
        "crop of a larger array (rows apart)": padded[2:-2, 3:-3],
        "every second pixel": image[::2, ::2],
        "rows upside down": image[::-1],
        "columns mirrored": image[:, ::-1],
        "Fortran order": np.asfortranarray(image),
        "three channels of four": alpha[:, :, :3],
        "transposed": np.ascontiguousarray(image.transpose(1, 0, 2)).transpose(1, 0, 2),
        "read only": read_only,
        "one row repeated": np.broadcast_to(image[:1], image.shape),
    }


@pytest.mark.parametrize("name", list(strided_views(np.zeros((4, 4, 3), np.uint8))))
def test_views_and_slices_give_the_pixels_of_their_copy(colourful, name):
    view = strided_views(colourful)[name]
    expected = plumo.denoise(np.ascontiguousarray(view))
    np.testing.assert_array_equal(plumo.denoise(view), expected)
    np.testing.assert_array_equal(
        plumo.denoise(view[:, :, ::-1], channel_order="rgb"), expected[:, :, ::-1])


def test_threads_give_the_same_pixels(colourful):
    expected = plumo.denoise(colourful)
    for threads in (1, 2, 3, os.cpu_count() + 1, 100000):
        np.testing.assert_array_equal(plumo.denoise(colourful, threads=threads), expected)


BAD_ARGUMENTS = [
    # (description, positional arguments, keyword arguments, exception, words of the message)
    ("a list", ([[[1, 2, 3]]],), {}, TypeError, "numpy.ndarray"),
    ("None", (None,), {}, TypeError, "numpy.ndarray"),
    ("float64 pixels", (np.zeros((8, 8, 3)),), {}, TypeError, "uint8.*float64"),
    ("uint16 pixels", (np.zeros((8, 8, 3), np.uint16),), {}, TypeError, "uint8.*uint16"),
    ("int8 pixels", (np.zeros((8, 8, 3), np.int8),), {}, TypeError, "uint8.*int8"),
    ("bool pixels", (np.zeros((8, 8, 3), bool),), {}, TypeError, "uint8.*bool"),
    ("two channels", (np.zeros((8, 8, 2), np.uint8),), {}, ValueError, r"\(H, W, 4\).*\(8, 8, 2\)"),
    ("five channels", (np.zeros((8, 8, 5), np.uint8),), {}, ValueError, r"\(H, W, 4\).*\(8, 8, 5\)"),
    ("one channel", (np.zeros((8, 8, 1), np.uint8),), {}, ValueError, r"\(H, W, 3\)"),
    ("a stack of images", (np.zeros((2, 8, 8, 3), np.uint8),), {}, ValueError, r"\(H, W, 3\)"),
    ("a flat array", (np.zeros(12, np.uint8),), {}, ValueError, r"\(H, W, 3\).*\(12,\)"),
    ("no rows", (np.zeros((0, 8, 3), np.uint8),), {}, ValueError, "empty"),
    ("no columns", (np.zeros((8, 0, 3), np.uint8),), {}, ValueError, "empty"),
    ("an unknown order", (np.zeros((8, 8, 3), np.uint8), "xyz"), {}, ValueError, '"bgr" or "rgb"'),
    ("an order in capitals", (np.zeros((8, 8, 3), np.uint8), "RGB"), {}, ValueError, '"bgr" or "rgb"'),
    ("an order that is no text", (np.zeros((8, 8, 3), np.uint8), 3), {}, TypeError, "channel_order"),
    ("no threads", (np.zeros((8, 8, 3), np.uint8),), {"threads": 0}, ValueError, "threads.*positive"),
    ("negative threads", (np.zeros((8, 8, 3), np.uint8),), {"threads": -2}, ValueError, "threads"),
    ("threads as text", (np.zeros((8, 8, 3), np.uint8),), {"threads": "2"}, TypeError, "threads"),
]


@pytest.mark.parametrize("description,arguments,keywords,error,words", BAD_ARGUMENTS,
                         ids=[case[0] for case in BAD_ARGUMENTS])
def test_bad_arguments_say_what_was_expected(description, arguments, keywords, error, words):
    with pytest.raises(error, match=words):
        plumo.denoise(*arguments, **keywords)


@pytest.mark.parametrize("order", ["bgr", "rgb"])
def test_four_channels_give_the_colour_pixels_and_the_fourth_channel_as_it_was(colourful, order):
    rows, cols = colourful.shape[:2]
    alpha = ((np.arange(rows)[:, None] * 3 + np.arange(cols)[None, :] * 7) % 256).astype(np.uint8)
    colour = colourful if order == "bgr" else colourful[:, :, ::-1].copy()
    four = np.dstack([colour, alpha])
    result = plumo.denoise(four, order)
    assert result.shape == four.shape and result.dtype == np.uint8
    np.testing.assert_array_equal(result[:, :, 3], alpha)
    np.testing.assert_array_equal(result[:, :, :3], plumo.denoise(colour, order))
    # A view with its pixels apart gives the same.
    wide = np.zeros((rows, cols, 8), np.uint8)
    wide[:, :, :4] = four
    np.testing.assert_array_equal(plumo.denoise(wide[:, :, :4], order), result)


def test_grey_comes_back_grey_as_the_grey_of_its_colour_result(colourful):
    grey = cv2.cvtColor(colourful, cv2.COLOR_BGR2GRAY)
    result = plumo.denoise(grey)
    assert result.shape == grey.shape and result.dtype == np.uint8
    as_colour = plumo.denoise(cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR))
    np.testing.assert_array_equal(result, cv2.cvtColor(as_colour, cv2.COLOR_BGR2GRAY))
    assert np.abs(result.astype(int) - grey).mean() > 1, "nothing was denoised"
    np.testing.assert_array_equal(plumo.denoise(np.asfortranarray(grey)), result)


# ---------------------------------------------------------------- Ctrl-C

INTERRUPTED_CALL = """
import os, signal, sys, threading, time
import numpy as np
import plumo
rng = np.random.default_rng(1)
photo = rng.integers(0, 256, (1600, 1600, 3), dtype=np.uint8)
sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
if sys.argv[1] == "enhance_file":
    # Written before the clock starts: the interrupt is for the call, not for this.
    import cv2
    cv2.imwrite("big.png", photo)
threading.Timer(1.5, interrupt).start()
try:
    if sys.argv[1] == "denoise":
        plumo.denoise(photo, threads=1)
    else:
        plumo.enhance_file("big.png", "out.png", less_blurry=True, threads=1)
except KeyboardInterrupt:
    print(f"interrupted {time.monotonic() - sent[0]:.3f}")
else:
    print("finished")
"""


@pytest.mark.parametrize("call", ["denoise", "enhance_file"])
def test_ctrl_c_stops_a_long_call_and_leaves_the_output_as_it_was(tmp_path, call):
    # The call takes minutes on one thread; the interrupt comes 1.5 s in.
    (tmp_path / "out.png").write_bytes(b"the user's own file")
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_CALL, call], cwd=tmp_path, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    words = run.stdout.split()
    assert words[0] == "interrupted", run.stdout
    assert float(words[1]) < 5, f"KeyboardInterrupt {words[1]} s after Ctrl-C"
    assert (tmp_path / "out.png").read_bytes() == b"the user's own file"
    assert sorted(p.name for p in tmp_path.iterdir()) == (["big.png", "out.png"] if call == "enhance_file"
                                                           else ["out.png"])


def test_a_folder_named_plumo_in_the_working_folder_is_not_taken_for_the_package(tmp_path):
    # A checkout of plumo's sources is a folder named plumo without __init__.py.
    (tmp_path / "plumo" / "python").mkdir(parents=True)
    run = subprocess.run([sys.executable, "-c", "import plumo; print(plumo.__file__, plumo.denoise.__name__)"],
                         cwd=tmp_path, capture_output=True, text=True, env=os.environ)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [plumo.__file__, "denoise"]


# ---------------------------------------------------------------- threads and the GIL

def test_other_python_threads_run_while_denoise_works():
    image = colourful_photo(256, 256, 9)
    ticks = 0
    stop = threading.Event()

    def ticker():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.05)
        before, start = ticks, time.monotonic()
        plumo.denoise(image, threads=1)
        during, elapsed = ticks - before, time.monotonic() - start
    finally:
        stop.set()
        thread.join()
    # The ticker wakes about once a millisecond; holding the GIL would give it none at all.
    assert elapsed > 0.1, f"denoise took {elapsed:.3f} s, too short to tell"
    assert during >= 20, f"{during} ticks in {elapsed:.2f} s of denoise"


def test_two_threads_denoising_at_once_both_get_their_pixels(colourful):
    other = colourful_photo(130, 150, 12)
    expected = {"a": plumo.denoise(colourful), "b": plumo.denoise(other)}
    images = {"a": colourful, "b": other}
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        jobs = [(name, pool.submit(plumo.denoise, images[name])) for name in ("a", "b", "a", "b")]
        for name, job in jobs:
            np.testing.assert_array_equal(job.result(), expected[name])


# ---------------------------------------------------------------- enhance_file

@pytest.mark.parametrize("less_blurry", [False, True])
@pytest.mark.parametrize("extension", [".png", ".jpg"])
def test_enhance_file_writes_the_bytes_of_the_program(tmp_path, plumo_binary, noisy_path, less_blurry,
                                                      extension, capfd):
    by_program, by_module = tmp_path / f"program{extension}", tmp_path / f"module{extension}"
    flags = ["-s"] if less_blurry else []
    run = run_program(plumo_binary, *flags, "-i", noisy_path, "-o", by_program)
    assert run.returncode == 0, run.stdout + run.stderr
    capfd.readouterr()
    assert plumo.enhance_file(noisy_path, str(by_module), less_blurry=less_blurry) is None
    assert capfd.readouterr() == ("", "")
    assert by_module.read_bytes() == by_program.read_bytes()


def test_enhance_file_takes_paths_as_text_bytes_and_pathlib(tmp_path, noisy_path):
    expected = tmp_path / "expected.png"
    plumo.enhance_file(str(noisy_path), str(expected))
    for number, output in enumerate([tmp_path / "a.png", os.fsencode(tmp_path / "b.png")]):
        plumo.enhance_file(noisy_path, output, threads=1 + number)
        assert pathlib.Path(os.fsdecode(output)).read_bytes() == expected.read_bytes()


def failing_runs(tmp_path, noisy_path):
    """(description, input, output) of runs that fail, and nothing is written."""
    not_a_photo = tmp_path / "not_a_photo.jpg"
    not_a_photo.write_bytes(b"not a photograph at all")
    truncated = tmp_path / "truncated.png"
    truncated.write_bytes(noisy_path.read_bytes()[:300])
    return [
        ("a missing input", tmp_path / "missing.png", tmp_path / "out.png"),
        ("an input that is no photograph", not_a_photo, tmp_path / "out.png"),
        ("a truncated input", truncated, tmp_path / "out.png"),
        ("an input that is a folder", tmp_path, tmp_path / "out.png"),
        ("an output in a missing folder", noisy_path, tmp_path / "missing" / "out.png"),
        ("an output of an unknown format", noisy_path, tmp_path / "out.unknownformat"),
        ("an output that is a folder", noisy_path, tmp_path),
    ]


def test_enhance_file_fails_with_the_message_of_the_program(tmp_path, plumo_binary, noisy_path, capfd):
    for description, source, target in failing_runs(tmp_path, noisy_path):
        run = run_program(plumo_binary, "-s", "-i", source, "-o", target)
        assert run.returncode == 1, description
        message = run.stdout.strip().splitlines()[-1]
        assert message.endswith("!"), (description, run.stdout)
        before = sorted(tmp_path.rglob("*"))
        capfd.readouterr()
        with pytest.raises(plumo.Error) as raised:
            plumo.enhance_file(source, target, less_blurry=True)
        error = raised.value
        assert error.message == message
        assert error.detail is None or error.detail in run.stdout, description
        # The path it concerns, and the program's reason lines on standard error.
        concerned = os.fspath(target if "output" in message else source)
        assert error.filename == concerned, description
        assert error.reason is None or set(error.reason.splitlines()) <= set(run.stderr.splitlines()), description
        if "missing input" in description:
            assert isinstance(error, FileNotFoundError) and isinstance(error, OSError)
            assert error.errno == errno.ENOENT
            assert str(error) == f"[Errno 2] No such file or directory: {concerned!r}"
        else:
            assert not isinstance(error, OSError), description
            assert str(error).startswith(f"{message} {concerned!r}"), (description, str(error))
            if error.reason:
                # Each line of the program names the photograph; the exception names it itself.
                last = error.reason.splitlines()[-1]
                assert last.startswith(f"plumo: {source}: "), (description, last)
                assert str(error).endswith(last.removeprefix(f"plumo: {source}: ")), description
        # Nothing of plumo's own; a decoder library may print the line it prints for the program.
        printed = capfd.readouterr()
        assert printed.out == "", description
        assert set(printed.err.splitlines()) <= set(run.stderr.splitlines()), description
        assert sorted(tmp_path.rglob("*")) == before, f"{description}: files changed"


def test_enhance_file_refuses_bad_arguments(tmp_path, noisy_path):
    with pytest.raises(TypeError):
        plumo.enhance_file(3, tmp_path / "out.png")
    with pytest.raises(TypeError):
        plumo.enhance_file(noisy_path)
    for name, arguments in [("input", ("in\0.png", tmp_path / "out.png")),
                            ("input", (b"in\0.png", tmp_path / "out.png")),
                            ("output", (noisy_path, str(tmp_path / "out\0.png"))),
                            ("output", (noisy_path, pathlib.PurePath("out\0.png")))]:
        with pytest.raises(ValueError, match=f"plumo.enhance_file: {name} holds a NUL byte"):
            plumo.enhance_file(*arguments)
    for flag in (None, 1, 0, "yes", np.bool_(True)):
        with pytest.raises(TypeError, match="less_blurry must be True or False"):
            plumo.enhance_file(noisy_path, tmp_path / "out.png", less_blurry=flag)
    with pytest.raises(ValueError, match="threads"):
        plumo.enhance_file(noisy_path, tmp_path / "out.png", threads=0)
    assert not (tmp_path / "out.png").exists()
