#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine (apt-get, once).
set -euo pipefail
# The cross build for the handset's 32-bit ARM: Debian's cross compiler, GoogleTest of the armhf
# architecture (multiarch), and qemu-arm to run the ARM programs on the PC (the static build, see
# cmake/qemu-arm-run).
# GoogleTest is named with its architecture: with both installed a bare name is ambiguous.
# The JSON headers (station side); xmllint checks the JUnit reports against tests/junit.xsd.
native=$(dpkg --print-architecture)
pkgs=(build-essential cmake ninja-build g++ clang-14 libclang-rt-14-dev clang-format-14
      "libgtest-dev:$native" "libgmock-dev:$native" iproute2 util-linux procps
      g++-arm-linux-gnueabihf libgtest-dev:armhf libgmock-dev:armhf qemu-user-static
      nlohmann-json3-dev libxml2-utils libcpp-httplib-dev pkg-config
      libsqlite3-dev libpq-dev postgresql chromium chromium-driver python3-selenium libjs-chart.js adb)
# The result store: SQLite for the station's own store and its spool, libpq for the factory's
# PostgreSQL server; the tests start a real PostgreSQL server (postgresql) and open the yield page
# in headless Chromium; Chart.js is embedded into that page at build time. The station reaches a
# handset through Debian's adb (client and server); the bridge tests drive it. The line's live
# view is served through cpp-httplib (its build flags from pkg-config); its page is tested in
# headless Chromium over WebDriver (chromium-driver, python3-selenium).
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $sudo dpkg --add-architecture armhf
fi
missing=()
for p in "${pkgs[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
