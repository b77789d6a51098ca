#!/usr/bin/env bash
# Builds and runs the whole suite, builds the Release program with warnings
# as errors (compiled only: the package is made from it), then runs the suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev
cmake --preset release
cmake --build --preset release
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
