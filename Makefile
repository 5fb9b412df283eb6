# Two commands do all set-up on a fresh Debian 12 machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: deps build run test test-asan bench fuzz clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run-demo.sh $(BUILD)/kestovarn

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

# Half the cores: sanitized daemons that copy the ~1 GB sanitized program to their remote
# hosts at once would otherwise run the machine out of memory.
ASAN_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 1 ? n / 2 : 1 )))

test-asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan JOBS=$(ASAN_JOBS) CMAKE_FLAGS="-DKVN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVN_BENCH=ON -DKVN_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

fuzz:
	@bash scripts/install-deps.sh --fuzz
	bash scripts/fuzz.sh

clean:
	rm -rf build build-asan build-bench build-fuzz
