# Set-up for a fresh machine: one venv per CPython >= 3.12 found (the lowest is the main one,
# .venv, the others .venv-X.Y), one abi3 wheel built with .venv and installed into all of them.

SHELL := /bin/bash
.DEFAULT_GOAL := setup

# The requirements themselves are named in pyproject.toml only (tools/requirements).

DIST        := build/dist
WHEEL_PATH  := $(DIST)/wheel-path
SOURCES     := $(shell find src cmake stubs -print 2>/dev/null) CMakeLists.txt pyproject.toml README.md
# Build output that an in-tree `pip install ./host` leaves behind is not a source.
HOST_FILES  := $(shell find host \( -name build -o -name '*.egg-info' \) -prune -o \
                 -type f \( -name '*.py' -o -name pyproject.toml \) -print)
PIP_INSTALL  = $(1)/bin/python -m pip --disable-pip-version-check --no-input install --quiet

# Probing the interpreters runs each candidate; goals that need none skip it.
ifneq ($(filter-out clean help,$(or $(MAKECMDGOALS),$(.DEFAULT_GOAL))),)
PYTHONS := $(shell tools/find-pythons)
ifeq ($(PYTHONS),)
$(error no working CPython >= 3.12 (see above))
endif
endif

# Entries are "X.Y=PATH", lowest version first.
py_version = $(firstword $(subst =, ,$(1)))
py_path    = $(lastword $(subst =, ,$(1)))
MAIN_PY    := $(call py_path,$(firstword $(PYTHONS)))
OTHERS     := $(wordlist 2,$(words $(PYTHONS)),$(PYTHONS))
VENVS      := .venv $(foreach p,$(OTHERS),.venv-$(call py_version,$(p)))

# $(1) venv, $(2) interpreter, $(3) requirement groups. The deps stamp holds the interpreter's
# path, so a change of interpreter remakes the venv.
define venv_rules
$(1)/.deps-stamp: tools/make-venv tools/requirements pyproject.toml $(HOST_FILES) Makefile \
    $$(if $$(filter-out $(2),$$(shell cat $(1)/.deps-stamp 2>/dev/null)),FORCE)
	tools/make-venv $(1) $(2) $(3)
	echo $(2) > $$@

$(1)/.wheel-stamp: $(WHEEL_PATH) $(1)/.deps-stamp
	@echo "== $(1): installing the wheel"
	$$(call PIP_INSTALL,$(1)) --force-reinstall --no-deps "$$$$(cat $(WHEEL_PATH))"
	touch $$@
endef

$(eval $(call venv_rules,.venv,$(MAIN_PY),build runtime test))
$(foreach p,$(OTHERS),$(eval $(call venv_rules,.venv-$(call py_version,$(p)),$(call py_path,$(p)),runtime test)))

# Order-only on the venv: remaking .venv alone does not rebuild the extension.
$(WHEEL_PATH): $(SOURCES) tools/build-wheel | .venv/.deps-stamp
	@echo "== building the wheel into $(DIST) (the C++ build takes about half a minute)"
	tools/build-wheel .venv $(DIST)

.PHONY: help setup demo test clang bench sanitize clean FORCE

help:  ## list the targets
	@awk -F':.*## ' '/^[a-z]+:.*## / {printf "  make %-9s %s\n", $$1, $$2}' $(MAKEFILE_LIST)

setup: $(addsuffix /.wheel-stamp,$(VENVS))  ## make the venvs, build the wheel, install it (default)

demo: .venv/.wheel-stamp  ## run examples/demo.py, the backend's road through the library
	.venv/bin/python examples/demo.py

test: setup  ## run the tests in every venv
	tools/run-tests $(VENVS)

clang:  ## build with Clang into build/clang and run the tests against it in .venv-clang
	tools/clang-check

bench: setup  ## run the benchmarks
	tools/bench

sanitize: .venv/.deps-stamp  ## build with ASan and UBSan, run the tests against it in .venv-asan
	tools/sanitize

clean:  ## remove the build output and every venv
	rm -rf build .venv .venv-*

FORCE:
