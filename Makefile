# Everything runs inside the Debian unstable build root (tools/buildroot.sh);
# the host needs no Python 3.14 or libraries of its own.
BUILD_DIR ?= build
IN := tools/in-buildroot.sh

.PHONY: all buildroot build test shell python clean

all: build

buildroot:
	tools/buildroot.sh

build: buildroot
	$(IN) tools/build.sh $(BUILD_DIR)

test: build
	$(IN) tools/test.sh $(BUILD_DIR)

shell: buildroot
	$(IN) bash

python: build
	$(IN) env PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python python3

clean:
	rm -rf $(BUILD_DIR)
