# SPDX-License-Identifier: Apache-2.0
# The commands of the README: `make demo`, `make test` and `make bench`.
SAMPLE := samples/astronaut_noisy_sigma15_seed7.png
SAMPLE_OUT := samples/astronaut_noisy_sigma15_seed7_out.png
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local

.PHONY: demo test deps test-deps configure build install package compare update-comparison figure sanitize clean bench

# What building and running need; test-deps adds the test tools.
deps:
	@bash tools/install-deps.sh --build

test-deps:
	@bash tools/install-deps.sh --test

configure: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPLUMO_PYTHON=ON

build: configure
	cmake --build build -j $(JOBS)

# Only the program: the demo needs none of the tests.
demo: configure
	cmake --build build -j $(JOBS) --target plumo
	./build/plumo -i $(SAMPLE) -o $(SAMPLE_OUT)
	@echo "enhanced photo written to $(SAMPLE_OUT)"

# bin/plumo, its man page, the library, its header, its CMake package, plumo.pc and the
# Python module under PREFIX.
install: configure
	cmake --build build -j $(JOBS) --target installables
	cmake --install build --prefix $(PREFIX)

# The Debian packages (CPack), as Debian splits them: build/plumo_VERSION_ARCH.deb (the
# program), libplumo0_… (the library), libplumo-dev_… (its development files) and
# python3-plumo_… (the module), for `apt install ./build/plumo_0.1.0_amd64.deb`.
package: configure
	cmake --build build -j $(JOBS) --target installables
	cd build && cpack -G DEB
	@echo "Debian packages written:" $$(ls build/*.deb)

# The comparison table with OpenCV's and scikit-image's denoisers, in build/comparison.md;
# update-comparison measures it and replaces the README's source, docs/comparison.md.
compare: configure
	@bash tools/install-deps.sh --build python3-opencv python3-skimage
	cmake --build build -j $(JOBS) --target plumo
	/usr/bin/python3 tools/compare.py build/plumo build/comparison.md
	@echo "comparison written to build/comparison.md (make update-comparison replaces docs/comparison.md)"

update-comparison: compare
	cp build/comparison.md docs/comparison.md
	@echo "docs/comparison.md updated"

# The README's picture: crops of the sample, noisy and enhanced (docs/sample_crops.png).
figure: configure
	@bash tools/install-deps.sh --build python3-opencv
	cmake --build build -j $(JOBS) --target plumo
	/usr/bin/python3 tools/make_figure.py build/plumo docs/sample_crops.png

test: test-deps build
	ctest --test-dir build --output-on-failure -j $(JOBS)
	$(MAKE) sanitize

# The library, the program and the tests again under AddressSanitizer and UBSan; any report fails.
sanitize: test-deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUMO_SANITIZE=ON -DPLUMO_PYTHON=ON
	cmake --build build-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-sanitize build-bench

# Speed and memory in build-bench: the pipeline's kernels against the code they replaced (one
# core, the first of those the process may run on), the whole program against OpenCV's
# non-local means on a 2.16-megapixel photograph (on the process's own cores), and peak
# memory on a 24-megapixel one.
bench:
	@bash tools/install-deps.sh --build libbenchmark-dev python3-opencv python3-skimage python3-numpy time
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPLUMO_BENCHMARKS=ON -DPLUMO_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	taskset -c $$(/usr/bin/python3 -c 'import os; print(min(os.sched_getaffinity(0)))') build-bench/bench/bench_pipeline
	bash bench/whole_program.sh build-bench/plumo
	bash bench/memory.sh build-bench/plumo build-bench/bench/make_test_photo

# Fuzzing with clang and libFuzzer, apart from `make test`: builds the four targets in
# fuzz-build and runs each for FUZZ_SECONDS (see fuzz/README.md).
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz:
	@bash tools/install-deps.sh --build clang libclang-rt-14-dev
	bash fuzz/build.sh $(CURDIR)/fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(CURDIR)/fuzz-build bash fuzz/run.sh
