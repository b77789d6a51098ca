#!/usr/bin/env bash
# Debian packages the build, the tests and the demo need.
set -euo pipefail
# dpkg-dev and file: CPack's dependency list; lintian: the package's check.
packages=(cmake ninja-build g++ libncurses-dev libpciaccess-dev libgtest-dev libgmock-dev
          libbenchmark-dev tmux ncurses-term nlohmann-json3-dev dpkg-dev file lintian)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  # Another package tool at work: wait for it rather than fail.
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${missing[@]}"
fi
