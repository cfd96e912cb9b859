# Everything runs inside the Debian unstable build root (tools/buildroot.sh);
# the host needs no Python 3.14 or libraries of its own.
BUILD_DIR ?= build
IN := tools/in-buildroot.sh

.PHONY: all buildroot build test test-asan test-tsan fuzz test-pydebug shell python fakes demo wheel-check clean

all: build

buildroot:
	tools/buildroot.sh

build: buildroot
	$(IN) tools/build.sh $(BUILD_DIR)

test: build
	$(IN) tools/test.sh $(BUILD_DIR)

# Instrumented builds live in build directories of their own, so the normal
# build is never touched.
test-asan: buildroot
	$(IN) tools/build.sh build-asan -DZORBE_SANITIZE=address
	$(IN) tools/test-sanitized.sh address build-asan

# ThreadSanitizer over the C++ suites of the platform layer, the remote-call
# client and the volume client. The pack-memory test is left out: it
# replaces operator new, which ThreadSanitizer provides itself.
TSAN_TARGETS := zorbe_platform_core_test zorbe_platform_grpc_test zorbe_platform_http_test \
  zorbe_python_test zorbe_remote_call_client_unit_test zorbe_remote_call_client_test \
  zorbe_volume_client_test zorbe_volume_content_test zorbe_native_volume_test \
  zorbe_protos_python
test-tsan: buildroot
	$(IN) tools/build.sh build-tsan -DZORBE_SANITIZE=thread $(addprefix --target ,$(TSAN_TARGETS))
	$(IN) tools/test-sanitized.sh thread build-tsan

# Each fuzz target for FUZZ_SECONDS, starting from its seed corpus.
FUZZ_SECONDS ?= 60
fuzz: buildroot
	$(IN) tools/build.sh build-fuzz -DZORBE_FUZZ=ON -DZORBE_BUILD_TESTS=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ --target zorbe_fuzzers
	$(IN) tools/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# The Python suite on the debug interpreter, watching reference counts.
test-pydebug: buildroot
	$(IN) tools/build.sh build-pydebug -DPython_EXECUTABLE=/usr/bin/python3.14d -DZORBE_BUILD_TESTS=OFF \
	  --target zorbe_native_module --target zorbe_protos_python
	$(IN) tools/test-pydebug.sh build-pydebug

shell: buildroot
	$(IN) bash

python: build
	$(IN) env PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python \
	  $(if $(GRPC_PORT),ZORBE_FAKE_GRPC=http://127.0.0.1:$(GRPC_PORT)) \
	  $(if $(VOLUME_PORT),ZORBE_FAKE_VOLUMES=http://127.0.0.1:$(VOLUME_PORT)) python3

# The test fakes in the foreground, where the README's snippet looks for
# them, until Ctrl-C. GRPC_PORT and VOLUME_PORT move them (0: any free
# port); `make python` with the same settings points the snippet there.
fakes: build
	$(IN) env ZORBE_BUILD_DIR=$(CURDIR)/$(BUILD_DIR) python3 tools/run_fakes.py \
	  $(if $(GRPC_PORT),--grpc-port $(GRPC_PORT)) $(if $(VOLUME_PORT),--volume-port $(VOLUME_PORT))

# The module at work against the local fakes, each run as its own process.
demo: build
	$(IN) env ZORBE_BUILD_DIR=$(CURDIR)/$(BUILD_DIR) python3 tools/run_fakes.py --grpc-port 0 --volume-port 0 -- \
	  env PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python python3 demo/demo.py

# The wheel as a user installs it: built by pip, repaired to carry its
# libraries, installed into a fresh virtual environment and run from there.
wheel-check: build
	$(IN) env ZORBE_BUILD_DIR=$(CURDIR)/$(BUILD_DIR) tools/wheel-check.sh

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz build-pydebug build-wheel
