# The two entry points of a fresh machine: `make demo` and `make test`.
# Both install what is missing first (scripts/setup.sh).

PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE_DIR := build/release
TEST_DIR := build/test

.PHONY: all setup release demo test install clean format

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

install: release
	cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

clean:
	rm -rf build

# Formats every tracked *.cc and *.h in place as .clang-format asks;
# scripts/check-format.sh alone only reports the differences.
format: setup
	@bash scripts/check-format.sh --fix
