# Quick start:  make demo   (installs what is missing when run as root, builds,
#                           makes a sample volume and extracts its keypoints)
#               make test   (installs what the tests need as well, builds and
#                           runs every test)
BUILD      ?= build
BUILD_TYPE ?= Release
CMAKE_ARGS ?=
SHARED     ?= ../shared
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
# The Debian packages of the build (the library, the programs, the picture
# tools, the Python module and the tests' GoogleTest programs) and of the
# demo; make demo and make build install these. The tests need more: the
# Python module's test modules, a browser for the report, GNU parallel, a
# Slurm cluster, elastix for the registration's transform files; make test
# installs those too. PACKAGES and TEST_PACKAGES replace either list.
PACKAGES   ?= cmake g++ make pkg-config libgtest-dev libnifti2-dev zlib1g-dev libpng-dev libcairo2-dev \
              libeigen3-dev fonts-dejavu-core pybind11-dev python3-dev python3-pybind11 python3-numpy python3-tqdm \
              python3-setuptools python3-wheel python3-pip
TEST_PACKAGES ?= python3-pytest python3-venv python3-nibabel python3-matplotlib python3-h5py python3-zarr \
              python3-dask python3-distributed python3-psutil python3-scipy elastix parallel chromium slurm-wlm \
              munge iproute2
PREFIX     ?= /usr/local

.PHONY: all deps test-deps build demo demo-report install test conformance bench sanitize fuzz valgrind clean

all: build

# Installs the Debian packages of PACKAGES that are missing.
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

# The packages the tests need beyond the build's.
test-deps:
	@$(MAKE) --no-print-directory deps PACKAGES="$(TEST_PACKAGES)"

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# The sample volume as raw floats with a description and as NIfTI; both
# give the same keypoints, which quorvex-view draws into demo/blobs.png.
demo: build
	mkdir -p demo/nifti
	cd demo && ../$(BUILD)/make_volume blobs 64 64 64 blobs --seed 7 --count 40
	cd demo && ../$(BUILD)/quorvex blobs.txt blobs.key
	@echo  # the progress ends without a line break
	cd demo && ../$(BUILD)/make_volume blobs 64 64 64 blobs --seed 7 --count 40 --nifti
	cd demo/nifti && ../../$(BUILD)/quorvex ../blobs.nii.gz blobs.key > console.txt
	cmp demo/blobs.key demo/nifti/blobs.key && echo "demo/blobs.nii.gz gives the same keypoints"
	cd demo && ../$(BUILD)/quorvex-view blobs.nii.gz blobs.key blobs.png
	@echo; echo "demo/blobs.key:"; head -n 8 demo/blobs.key; \
	echo "(diagnostic images demo/*.pgm, keypoints drawn in demo/blobs.png)"
	@$(MAKE) --no-print-directory demo-report

# A small batch in the Slurm script's layout (run task by task here): five
# volumes of blobs, one constant volume and one broken file, and the page
# quorvex-report makes of it, demo/batch/report.html.
demo-report: build
	rm -rf demo/batch && mkdir -p demo/batch/scans
	cd demo/batch/scans && for s in 1 2 3 4 5; do \
	    ../../../$(BUILD)/make_volume blobs 64 64 56 scan$$s --seed $$s --count $$((30 + 8 * s)) --nifti > /dev/null || exit 1; \
	done
	cd demo/batch/scans && ../../../$(BUILD)/make_volume constant 32 32 32 scan6 --nifti > /dev/null
	printf 'not a volume\n' | gzip > demo/batch/scans/scan7.nii.gz
	ls "$(CURDIR)"/demo/batch/scans/*.nii.gz > demo/batch/volumes.txt
	for t in 1 2 3 4 5 6 7; do \
	    SLURM_ARRAY_TASK_ID=$$t QUORVEX="$(abspath $(BUILD))/quorvex" bash tools/quorvex-slurm.sh demo/batch/volumes.txt demo/batch/results; \
	done; true
	$(BUILD)/quorvex-report demo/batch/results demo/batch/report.html --volumes demo/batch/volumes.txt --title "Quorvex demo batch"

# The programs into PREFIX/bin and their man pages into PREFIX/share/man/man1.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

test: build test-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every case of the shared conformance suite, byte for byte: the program on
# every core, on one thread, and with the plain reference passes. The suite
# lives outside the repository (SHARED); without it this target fails, and
# the project's own end-to-end cases in make test still carry the behaviour.
conformance: build
	@if [ ! -x $(SHARED)/conformance/run ]; then \
	    echo "make conformance: no conformance suite at $(SHARED)/conformance (set SHARED=DIR to where it is)." >&2; \
	    echo "The project's own end-to-end cases (tests/data/e2e) run in make test." >&2; \
	    exit 1; \
	fi
	$(SHARED)/conformance/run $(BUILD)/quorvex
	OMP_NUM_THREADS=1 $(SHARED)/conformance/run $(BUILD)/quorvex
	$(SHARED)/conformance/run $(BUILD)/quorvex-reference

# Benchmarks of what the product runs: detect, the streamed passes on every
# instruction set, their kernels, and the arithmetic bound of the smoothing
# (a few minutes; bench/speed.sh and bench/contention.sh run whole programs).
# BENCH_ARGS passes flags on, for example BENCH_ARGS=--benchmark_filter=/128
BENCH_BUILD ?= build-bench
BENCH_ARGS  ?=
bench:
	@$(MAKE) --no-print-directory deps PACKAGES="$(PACKAGES) libbenchmark-dev"
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BUILD_BENCHMARKS=ON -DQUORVEX_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(BENCH_BUILD)/bench/quorvex_bench $(BENCH_ARGS)

# The whole test suite and the conformance cases in a Debug build with the
# address and undefined-behaviour sanitizers (float-cast overflow included).
SAN_BUILD ?= build-sanitize
SANITIZERS ?= address,undefined,float-cast-overflow
sanitize:
	@$(MAKE) --no-print-directory deps PACKAGES="$(PACKAGES) $(TEST_PACKAGES)"
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_SANITIZE=$(SANITIZERS) $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	if [ -x $(SHARED)/conformance/run ]; then $(SHARED)/conformance/run $(SAN_BUILD)/quorvex; fi

# valgrind --leak-check=full on whole runs of a small generated volume: the
# program on two threads and on one, the reference passes, the program on the
# same volume as NIfTI, quorvex-view on both forms, and quorvex-report on a
# results folder of it. Any error or leak fails (the OpenMP
# runtime's own worker threads are suppressed).
VALGRIND = valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=3 \
           --suppressions=$(CURDIR)/tools/valgrind-libgomp.supp
valgrind: build
	@$(MAKE) --no-print-directory deps PACKAGES="$(PACKAGES) valgrind"
	rm -rf $(BUILD)/valgrind && mkdir -p $(BUILD)/valgrind
	cd $(BUILD)/valgrind && ../make_volume blobs 40 40 40 v --seed 5 --count 20
	cd $(BUILD)/valgrind && OMP_NUM_THREADS=2 $(VALGRIND) ../quorvex v.txt v2.key > /dev/null
	cd $(BUILD)/valgrind && OMP_NUM_THREADS=1 $(VALGRIND) ../quorvex v.txt v1.key > /dev/null
	cd $(BUILD)/valgrind && $(VALGRIND) ../quorvex-reference v.txt vr.key > /dev/null
	cd $(BUILD)/valgrind && ../make_volume blobs 40 40 40 v --seed 5 --count 20 --nifti
	cd $(BUILD)/valgrind && OMP_NUM_THREADS=1 $(VALGRIND) ../quorvex v.nii.gz vn.key > /dev/null
	cd $(BUILD)/valgrind && $(VALGRIND) ../quorvex-view v.nii.gz vn.key v.png > /dev/null
	cd $(BUILD)/valgrind && $(VALGRIND) ../quorvex-view v.txt v1.key vv.png > /dev/null
	cd $(BUILD)/valgrind && mkdir -p results/keys && cp vn.key results/keys/v.key && \
	    printf '%s\tError: could not open input file\n' "$$PWD/missing.nii.gz" > results/failed.txt && \
	    echo "$$PWD/v.nii.gz" > results/volumes.txt && $(VALGRIND) ../quorvex-report results report.html --slices 2 > /dev/null
	cd $(BUILD)/valgrind && cmp v1.key v2.key && cmp v1.key vr.key && cmp v1.key vn.key && echo "valgrind: no errors, no leaks"

# libFuzzer runs of the description reader, the PNM reader, load_input and the NIfTI reader
# (clang, address and undefined-behaviour sanitizers), FUZZ_SECONDS each.
# New inputs go to $(FUZZ_BUILD)/corpus/; the seeds in tests/fuzz/corpus/
# are only read. A crash leaves its input in $(FUZZ_BUILD) and fails.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= description pnm load_input nifti
fuzz:
	@$(MAKE) --no-print-directory deps PACKAGES="$(PACKAGES) clang libclang-rt-14-dev libomp-dev"
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_BUILD_FUZZERS=ON \
	    -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_SANITIZE=address,undefined $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$t && \
	    (cd $(FUZZ_BUILD) && ./tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 \
	        -malloc_limit_mb=8192 -max_len=8192 -print_final_stats=1 corpus/$$t $(CURDIR)/tests/fuzz/corpus/$$t) \
	    || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(SAN_BUILD) $(FUZZ_BUILD) demo
