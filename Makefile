# Wrapper over CMake for the two everyday commands.
PRESET ?= ci
JOBS ?= $(shell nproc)

.PHONY: build check
build:
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

check: build
	ctest --preset $(PRESET) -j $(JOBS)
