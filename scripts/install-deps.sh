#!/usr/bin/env bash
# Debian packages the build, the tests and the demo need.
set -euo pipefail
# dpkg-dev and file: CPack's dependency list; lintian: the package's check;
# groff-base: the man page's lint; minisign: the signatures the tests verify,
# made by the tool itself; sqlite3: the history read as an operator would.
packages=(cmake ninja-build g++ libncurses-dev libpciaccess-dev libgtest-dev libgmock-dev
          libbenchmark-dev tmux ncurses-term nlohmann-json3-dev libsodium-dev libsqlite3-dev sqlite3 dpkg-dev file
          lintian groff-base minisign)
# Without what they recommend: the fleet test uses ansible-core's built-in
# modules only, not the collections bundle (a quarter of a gigabyte), and
# renders the fleet's report page in headless chromium.
lean=(ansible-core chromium)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
missing_lean=()
for p in "${lean[@]}"; do installed "$p" || missing_lean+=("$p"); done
if ((${#missing[@]} + ${#missing_lean[@]})); then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  # Another package tool at work: wait for it rather than fail.
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${missing[@]}"
  fi
  if ((${#missing_lean[@]})); then
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
      --no-install-recommends "${missing_lean[@]}"
  fi
fi
