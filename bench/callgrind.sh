#!/usr/bin/env bash
# Usage: bench/callgrind.sh [--venv DIR] [--calls N]
# Instructions per call of the two hottest cases (aget_pipeline hit, get_pipeline_builder hit),
# native against the rendition, counted by callgrind: stable where wall-clock timings are noisy.
set -euo pipefail
exec "$(dirname "$0")/../tools/bench" "$@" --callgrind
