# The two commands of the README: `make demo` and `make test`.
SAMPLE := samples/astronaut_noisy_sigma15_seed7.png
SAMPLE_OUT := samples/astronaut_noisy_sigma15_seed7_out.png
JOBS ?= 2

.PHONY: demo test deps build clean

deps:
	@bash tools/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

demo: build
	./build/plumo -i $(SAMPLE) -o $(SAMPLE_OUT)
	@echo "enhanced photo written to $(SAMPLE_OUT)"

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

clean:
	rm -rf build
