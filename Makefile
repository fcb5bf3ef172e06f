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
# ON turns compiler warnings into errors in the release and test builds
# (.ci/run sets it); given on every configuration, so that a build folder
# configured once with it does not keep it.
VORNADM_WERROR ?= OFF

.PHONY: all setup release demo test fuzz install package clean format

all: release

setup:
	@bash scripts/setup.sh

release: setup
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVORNADM_STATIC=ON -DVORNADM_TESTS=OFF \
	  -DVORNADM_WERROR=$(VORNADM_WERROR)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The transcript is the session alone: the set-up and the build write to
# build/demo-build.log, which is shown only when they fail.
demo:
	@mkdir -p build
	@$(MAKE) --no-print-directory release > build/demo-build.log 2>&1 || \
	  { cat build/demo-build.log >&2; \
	    echo "make demo: the build failed; its log is build/demo-build.log" >&2; \
	    exit 1; }
	@bash scripts/demo.sh $(RELEASE_DIR)

# The console's browser test needs chromium, its driver and Selenium;
# only this target installs them (scripts/setup-browser.sh).
test: setup
	@bash scripts/setup-browser.sh
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DVORNADM_SANITIZE=ON -DVORNADM_TESTS=ON \
	  -DVORNADM_WERROR=$(VORNADM_WERROR)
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

# vornadm_<version>_amd64.deb and vorn-local_<version>_amd64.deb in build/.
package: release
	cd $(RELEASE_DIR) && cpack -G DEB -B $(CURDIR)/build

clean:
	rm -rf build

# Formats every tracked *.cc and *.h in place as .clang-format asks;
# scripts/check-format.sh alone only reports the differences.
format: setup
	@bash scripts/check-format.sh --fix
