#!/usr/bin/env bash
# Installs everything the build, the tests and the launcher's local run need on a fresh
# Debian 12 machine. Run as root (or through sudo).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  ca-certificates cmake ninja-build g++ file \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  libgcrypt20-dev libgcrypt-mingw-w64-dev libz-mingw-w64-dev zlib1g-dev \
  rapidjson-dev libgtest-dev libgmock-dev googletest libbenchmark-dev \
  libcurl4-openssl-dev libssl-dev openssl libcpp-httplib-dev curl \
  wine wine64 xvfb xauth imagemagick \
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev \
  nginx-light osslsigncode git
