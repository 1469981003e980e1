# Set-up for a fresh machine: one venv per CPython >= 3.12 found (the lowest is the main one,
# .venv, the others .venv-X.Y), one abi3 wheel built with .venv and installed into all of them.

SHELL := /bin/bash
.DEFAULT_GOAL := setup

BUILD_DEPS   := scikit-build-core nanobind cmake ninja
RUNTIME_DEPS := 'pydantic>=2' langchain-core typing_extensions
TEST_DEPS    := pytest hypothesis

DIST        := build/dist
WHEEL_PATH  := $(DIST)/wheel-path
SOURCES     := $(shell find src cmake -print 2>/dev/null) CMakeLists.txt pyproject.toml
# Build output that an in-tree `pip install ./host` leaves behind is not a source.
HOST_FILES  := $(shell find host \( -name build -o -name '*.egg-info' \) -prune -o \
                 -type f \( -name '*.py' -o -name pyproject.toml \) -print)
PIP_INSTALL  = $(1)/bin/python -m pip --disable-pip-version-check --no-input install --quiet

# Probing the interpreters runs each candidate; goals that need none skip it.
ifneq ($(filter-out clean,$(or $(MAKECMDGOALS),$(.DEFAULT_GOAL))),)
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

# $(1) venv, $(2) interpreter, $(3) requirements. The deps stamp holds the interpreter's
# path, so a change of interpreter remakes the venv.
define venv_rules
$(1)/.deps-stamp: tools/make-venv $(HOST_FILES) Makefile \
    $$(if $$(filter-out $(2),$$(shell cat $(1)/.deps-stamp 2>/dev/null)),FORCE)
	tools/make-venv $(1) $(2) $(3)
	echo $(2) > $$@

$(1)/.wheel-stamp: $(WHEEL_PATH) $(1)/.deps-stamp
	$$(call PIP_INSTALL,$(1)) --force-reinstall --no-deps "$$$$(cat $(WHEEL_PATH))"
	touch $$@
endef

$(eval $(call venv_rules,.venv,$(MAIN_PY),$(BUILD_DEPS) $(RUNTIME_DEPS) $(TEST_DEPS)))
$(foreach p,$(OTHERS),$(eval $(call venv_rules,.venv-$(call py_version,$(p)),$(call py_path,$(p)),$(RUNTIME_DEPS) $(TEST_DEPS))))

# Order-only on the venv: remaking .venv alone does not rebuild the extension.
$(WHEEL_PATH): $(SOURCES) tools/build-wheel | .venv/.deps-stamp
	tools/build-wheel .venv $(DIST)

.PHONY: setup demo test bench sanitize clean FORCE

setup: $(addsuffix /.wheel-stamp,$(VENVS))

demo: .venv/.wheel-stamp
	.venv/bin/python examples/demo.py

test: setup
	tools/run-tests $(VENVS)

bench: setup
	tools/bench

sanitize: .venv/.deps-stamp
	tools/sanitize

clean:
	rm -rf build .venv .venv-*

FORCE:
