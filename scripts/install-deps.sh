#!/usr/bin/env bash
# Debian packages the build, the tests and the demo need.
set -euo pipefail
packages=(cmake ninja-build g++ libncurses-dev libpciaccess-dev libgtest-dev libgmock-dev
          libbenchmark-dev tmux ncurses-term nlohmann-json3-dev ansible-core)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}"
fi
