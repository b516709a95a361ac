# The two commands of the README, `make run` and `make test`, and `make fuzz`.
# Each installs what it needs (scripts/install-deps.sh) and builds in its own
# folder:
#   build/release/  optimised, no sanitizers, no tests: what `make run` starts
#                   and what a service manager runs (programs in bin/)
#   build/          the sanitizer build with every test (`make test`)
#   build-fuzz/     the libFuzzer targets, built by clang (`make fuzz`)
#   build/soak/     optimised programs, the crash soak (`make soak`), the modem soak (`make modem-soak`)
#                   and the benchmark beside Kannel (`make bench-side-by-side`)
TEST_BUILD    := build
RELEASE_BUILD := build/release
FUZZ_BUILD    := build-fuzz
SOAK_BUILD    := build/soak
JOBS     ?= $(shell nproc)
HOME_DIR := $(CURDIR)/var

# The sanitizer build keeps line tables only (-g1): the sanitizers' reports
# name functions, files and lines from them, and the build takes a fifth
# less CPU than with full debug information.  Configure build/ with "-g"
# for a debugger's view of variables.
TEST_FLAGS    := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DQUOR_SANITIZE=ON
RELEASE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_SANITIZE=OFF -DQUOR_TESTS=OFF \
                 -DQUOR_BENCH=OFF -DQUOR_TOLVA=OFF
SOAK_FLAGS    := -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_SANITIZE=OFF -DQUOR_TESTS=OFF -DQUOR_BENCH=ON
FUZZ_FLAGS    := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
                 -DQUOR_FUZZ=ON -DQUOR_TESTS=OFF -DQUOR_BENCH=OFF

.PHONY: all build release test run fuzz soak relay-soak modem-soak bench-side-by-side clean screenshots

all: build

# The sanitizer build with its tests.
build:
	@bash scripts/install-deps.sh test
	@[ -f $(TEST_BUILD)/build.ninja ] || cmake -S . -B $(TEST_BUILD) $(TEST_FLAGS)
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS)

# Pictures of the configuration program's pages and dialogs, drawn
# offscreen into build/screenshots/ for a person to look at.
screenshots: build
	cmake --build $(TEST_BUILD) --target screenshots

# The optimised programs alone.
release:
	@bash scripts/install-deps.sh run
	@[ -f $(RELEASE_BUILD)/build.ninja ] || cmake -S . -B $(RELEASE_BUILD) $(RELEASE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# Runs the optimised gateway and relay side by side in the foreground on the
# program-data directory var/ of this checkout (the relay on its web port
# 8080 unless var/MIREL.INI names another); Ctrl-C stops both, each in its
# own order, and the recipe waits for both.  RUN_SERVICES="tolvas" or
# "mirel" runs one alone.
RUN_SERVICES ?= tolvas mirel
run: release
	@mkdir -p $(HOME_DIR)
	@[ -f $(HOME_DIR)/TOLVA.INI ] || cp scripts/default/TOLVA.INI $(HOME_DIR)/TOLVA.INI
	@[ -f $(HOME_DIR)/MIREL.INI ] || cp scripts/default/MIREL.INI $(HOME_DIR)/MIREL.INI
	@export QUOR_HOME=$(HOME_DIR); pids=""; \
	 for service in $(RUN_SERVICES); do \
	   $(RELEASE_BUILD)/bin/$$service & pids="$$pids $$!"; \
	 done; \
	 trap 'kill -INT $$pids 2>/dev/null' INT TERM; \
	 for pid in $$pids; do \
	   while kill -0 $$pid 2>/dev/null; do wait $$pid; done; \
	 done

# The crash soak at length (some minutes): the gateway killed with SIGKILL
# under web and SMPP load and started again, alone and beside a second
# gateway on the same queue directory, then every message accounted for
# (bench/README.md).  Optimised programs, so that its figures mean
# something; `make soak SOAK_ARGS="--seconds 120 --kills 10"` for more.
soak:
	@bash scripts/install-deps.sh test
	@[ -f $(SOAK_BUILD)/build.ninja ] || cmake -S . -B $(SOAK_BUILD) $(SOAK_FLAGS)
	cmake --build $(SOAK_BUILD) -j $(JOBS) --target crash_soak
	$(SOAK_BUILD)/bench/crash_soak $(SOAK_ARGS)

# The relay's crash soak: mirel killed with SIGKILL at random moments under
# MM1 load from 8 clients and started again, then every message answered Ok
# must be stored and its recipient notified (bench/README.md);
# `make relay-soak RELAY_SOAK_ARGS="--kills 20"` for more.
relay-soak:
	@[ -f $(SOAK_BUILD)/build.ninja ] || cmake -S . -B $(SOAK_BUILD) $(SOAK_FLAGS)
	cmake --build $(SOAK_BUILD) -j $(JOBS) --target relay_crash_soak
	$(SOAK_BUILD)/bench/relay_crash_soak $(RELAY_SOAK_ARGS)

# The modem soak: queued messages through one modem link of tolvas against
# the scripted modem's seeded chaos, then every message and report
# accounted for (bench/README.md); `make modem-soak
# MODEM_SOAK_ARGS="--messages 100 --seed 7"` for a short one.
modem-soak:
	@bash scripts/install-deps.sh test
	@[ -f $(SOAK_BUILD)/build.ninja ] || cmake -S . -B $(SOAK_BUILD) $(SOAK_FLAGS)
	cmake --build $(SOAK_BUILD) -j $(JOBS) --target modem_soak
	$(SOAK_BUILD)/bench/modem_soak $(MODEM_SOAK_ARGS)

# The gateway beside Kannel's bearerbox and smsbox under the same web load
# from three clients (its own, wrk, node's http module), alternating, with
# the rates, each side's CPU time per message, the ratios and the check that
# every message arrived once (bench/README.md); some minutes.  Optimised programs of the soak
# tree; `make bench-side-by-side BENCH_ARGS="--messages 5000 --no-large"`
# for a short one.
bench-side-by-side:
	@bash scripts/install-deps.sh test
	@[ -f $(SOAK_BUILD)/build.ninja ] || cmake -S . -B $(SOAK_BUILD) $(SOAK_FLAGS)
	cmake --build $(SOAK_BUILD) -j $(JOBS) --target gateway_side_by_side
	$(SOAK_BUILD)/bench/gateway_side_by_side $(BENCH_ARGS)

fuzz:
	@bash scripts/install-deps.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) $(FUZZ_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

clean:
	rm -rf $(TEST_BUILD) $(FUZZ_BUILD)
