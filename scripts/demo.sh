#!/usr/bin/env bash
# Builds the program and updates the simulated board from the sample image.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
cd build/bin
./K7qBas_SPI /F /SURE
