#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine (apt-get, once).
set -euo pipefail
pkgs=(build-essential cmake ninja-build g++ clang-14 libclang-rt-14-dev
      libgtest-dev libgmock-dev iproute2 util-linux procps)
missing=()
for p in "${pkgs[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
