# The two set-up commands: `make run` and `make test`.
SANITIZE ?= 0
ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_EXTRA := -DVEXA_SANITIZE=ON
else
BUILD ?= build
CMAKE_EXTRA :=
endif
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run clean

all: build

deps:
	bash scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_EXTRA)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/run_tests.sh $(BUILD) $(JOBS) $(SANITIZE)

run: build
	bash scripts/run_sample.sh $(BUILD)

clean:
	rm -rf build build-asan
