# The two entry points of a fresh machine: `make demo` and `make test`.
# Both install what is missing first (scripts/setup.sh).

PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
# clang 16: clang 14 cannot compile std::source_location of GCC 12's library.
FUZZ_CXX ?= clang++-16

.PHONY: all setup release demo test fuzz install clean

all: release

setup:
	@bash scripts/setup.sh

release: setup
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVORNADM_STATIC=ON -DVORNADM_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

demo: release
	@bash scripts/demo.sh $(RELEASE_DIR)

test: setup
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DVORNADM_SANITIZE=ON -DVORNADM_TESTS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# Each libFuzzer target for FUZZ_SECONDS seconds, FUZZ_JOBS at a time, on a
# copy of its seeds; fails on any finding (scripts/fuzz.sh).
fuzz: setup
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=Debug -DVORNADM_TESTS=OFF -DVORNADM_FUZZ=ON
	cmake --build $(FUZZ_DIR) --target fuzzers -j $(JOBS)
	bash scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS)

install: release
	cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

clean:
	rm -rf build
