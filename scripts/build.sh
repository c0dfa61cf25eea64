#!/usr/bin/env bash
# Installs what is missing and builds the Release build of the service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGNSS_BUILD_TESTS=OFF
cmake --build build/release
