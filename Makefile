# Wrapper over CMake for the two everyday commands.
PRESET ?= ci
JOBS ?= $(shell nproc)

.PHONY: build check
build:
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

check: build
	ctest --preset $(PRESET) -j $(JOBS)

# The demo: zelta-sim, zeltad and zeltactl watch; q or Ctrl-C ends it and
# cleans up. SECONDS=N runs it without the view for N seconds instead.
.PHONY: demo
demo:
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS) --target zeltad zeltactl zelta-sim
	tools/demo.sh --build-dir build/$(PRESET) $(if $(SECONDS),--seconds $(SECONDS))

# Benchmarks: zeltad against zelta-sim at 8, 12 and 16 bits (about two
# minutes; a table, then JSON, also in build/$(PRESET)/bench/results.json),
# then the micro-benchmarks. Figures only, nothing passes or fails.
.PHONY: bench
bench:
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS) --target zelta-bench zelta-microbench
	build/$(PRESET)/bench/zelta-bench --json build/$(PRESET)/bench/results.json
	build/$(PRESET)/bench/zelta-microbench
