#!/usr/bin/env bash
# Installs the Debian packages the build and tests need. Safe to run again.
set -euo pipefail
pkgs=(cmake g++ make pkg-config
      libboost-dev libboost-program-options-dev libboost-filesystem-dev libboost-system-dev
      protobuf-compiler libprotobuf-dev libusb-1.0-0-dev
      libgtest-dev libgmock-dev libbenchmark-dev util-linux procps clang clang-format lld ninja-build python3)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
