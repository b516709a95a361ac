# The two commands of the README: `make run` and `make test`.
BUILD   := build
JOBS    ?= $(shell nproc)
HOME_DIR := $(CURDIR)/var
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DQUOR_SANITIZE=ON

.PHONY: all deps configure build test run fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Runs the gateway in the foreground on the program-data directory var/ of
# this checkout; Ctrl-C stops it.
run: build
	@mkdir -p $(HOME_DIR)
	@[ -f $(HOME_DIR)/TOLVA.INI ] || cp scripts/default/TOLVA.INI $(HOME_DIR)/TOLVA.INI
	@[ -f $(HOME_DIR)/MIREL.INI ] || cp scripts/default/MIREL.INI $(HOME_DIR)/MIREL.INI
	QUOR_HOME=$(HOME_DIR) ASAN_OPTIONS=detect_leaks=0 $(BUILD)/bin/tolvas

fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUOR_FUZZ=ON -DQUOR_TESTS=OFF -DQUOR_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) build-fuzz
