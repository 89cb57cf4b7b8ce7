# Quick start:  make demo   (installs what is missing when run as root, builds,
#                           makes a sample volume and extracts its keypoints)
#               make test   (builds and runs every test)
BUILD      ?= build
BUILD_TYPE ?= Release
CMAKE_ARGS ?=
SHARED     ?= ../shared
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PACKAGES   ?= cmake g++ make libgtest-dev

.PHONY: all deps build demo test conformance bench clean

all: build

# Installs the Debian packages the build needs, when some are missing.
deps:
	@missing=""; \
	for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	    if [ "$$(id -u)" = 0 ]; then \
	        echo "installing:$$missing"; \
	        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	    else \
	        echo "missing packages:$$missing (run 'make demo' as root, or install them)"; exit 1; \
	    fi; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	mkdir -p demo
	cd demo && ../$(BUILD)/make_volume blobs 64 64 64 blobs --seed 7 --count 40
	cd demo && ../$(BUILD)/quorvex blobs.txt blobs.key
	@echo; echo "demo/blobs.key:"; head -n 8 demo/blobs.key; \
	echo "(diagnostic images demo/*.pgm)"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every case of the shared conformance suite, byte for byte: the program on
# every core, on one thread, and with the plain reference passes.
conformance: build
	$(SHARED)/conformance/run $(BUILD)/quorvex
	OMP_NUM_THREADS=1 $(SHARED)/conformance/run $(BUILD)/quorvex
	$(SHARED)/conformance/run $(BUILD)/quorvex-reference

# Benchmarks of the accelerated passes beside the reference (a few minutes).
# BENCH_ARGS passes flags on, for example BENCH_ARGS=--benchmark_filter=/128
BENCH_BUILD ?= build-bench
BENCH_ARGS  ?=
bench:
	@$(MAKE) --no-print-directory deps PACKAGES="$(PACKAGES) libbenchmark-dev"
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BUILD_BENCHMARKS=ON -DQUORVEX_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(BENCH_BUILD)/bench/quorvex_bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) demo
