#!/usr/bin/env bash
# Builds what the demo needs (the program, the simulated library, a sample image
# and its configuration), updates the simulated board from the sample image,
# then says where the log is and what it concluded.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target K7qBas_SPI k7q_pciaccess_sim k7q_sample_image
cd build/bin
# A log left by an earlier run would pass for this one's.
rm -f K7qBas_SPI.log
status=0
./K7qBas_SPI /F /SURE || status=$?
log="$PWD/K7qBas_SPI.log"
echo
echo "K7qBas_SPI /F /SURE ended with status $status."
if [ -f "$log" ]; then
  echo "Log: $log"
  echo "Its verdict, the last lines that say something:"
  tr -d '\r' < "$log" | grep -v '^ *$' | tail -n 3 | sed 's/^/    /'
else
  echo "No log was written: the run ended before the job began."
fi
