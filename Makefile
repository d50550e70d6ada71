# Wrapper over CMake for the everyday commands. Each first checks the Debian
# packages it uses (tools/deps): missing ones are installed with apt-get when
# you are root or have sudo; otherwise it stops with the command to run.
# DEPS="build" checks only what the build needs (the tests whose programs are
# missing then skip, and say so). cmake's output is shown: its summary says
# which parts are built and which are left out, and why.
PRESET ?= ci
JOBS ?= $(shell nproc)
CTEST_JOBS ?= $(JOBS)
BUILD_DIR = build/$(PRESET)

.PHONY: build check demo bench
build:
	tools/deps install $(or $(DEPS),build features)
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

check:
	tools/deps install $(or $(DEPS),build features bench test)
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)
	tools/run-tests $(BUILD_DIR) ctest --preset $(PRESET) -j $(CTEST_JOBS)

# The demo: zelta-sim, zeltad and zeltactl watch; q or Ctrl-C ends it and
# cleans up. SECONDS=N runs it without the view for N seconds instead.
demo:
	tools/deps install $(or $(DEPS),build)
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS) --target zeltad zeltactl zelta-sim
	tools/demo.sh --build-dir $(BUILD_DIR) $(if $(SECONDS),--seconds $(SECONDS))

# Benchmarks: zeltad against zelta-sim at 8, 12 and 16 bits (about two
# minutes; a table, then JSON, also in build/$(PRESET)/bench/results.json),
# then behind the simulator's USB serial adapter (about five minutes), then
# the micro-benchmarks, the exporter and the bridge, and 1, 8 and 32 units at
# once (about five minutes more). Figures only, nothing passes or fails.
bench:
	tools/deps install $(or $(DEPS),build features bench test)
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS) --target zelta-bench zelta-microbench zelta-exporter-bench zelta-mqtt-bench zelta-adapter-bench zelta-fleet-bench
	$(BUILD_DIR)/bench/zelta-bench --json $(BUILD_DIR)/bench/results.json
	$(BUILD_DIR)/bench/zelta-adapter-bench
	$(BUILD_DIR)/bench/zelta-microbench
	$(BUILD_DIR)/bench/zelta-exporter-bench
	$(BUILD_DIR)/bench/zelta-mqtt-bench
	$(BUILD_DIR)/bench/zelta-fleet-bench
