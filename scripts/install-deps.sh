#!/usr/bin/env bash
# Installs every Debian 12 package the service, its tests and its benchmarks need.
# Safe to run again: apt-get only adds what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates tzdata
  # the format check of the test command (Debian 12: clang-format 14)
  clang-format
  # the fuzz build of the test command (clang with its libFuzzer runtime)
  clang libclang-rt-dev
  # the linker of the builds (found by CMake; the default one serves without it)
  lld
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # benchmark-only comparison libraries (never linked into the service)
  rapidjson-dev nlohmann-json3-dev
  # simdjson's DOM parser, a reference of the JSON reading benchmark only
  libsimdjson-dev
  # platform libraries (Boost 1.81 only: the unversioned packages pull 1.74)
  libboost1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libssl-dev libre2-dev libfmt-dev
  # MariaDB connector, and the server and client the tests start on loopback
  libmariadb-dev mariadb-server-core mariadb-client-core
  # Redis client library of the publish/subscribe plug-in
  libhiredis-dev
  # Redis server and its command-line client, started on loopback by the tests
  redis-server redis-tools
  # log configuration file reader
  libpugixml-dev
  # benchmark comparison only
  libspdlog-dev
  # web server: HTTP/2, the media-types table of the static files
  libnghttp2-dev media-types
  # session tokens (JSON Web Tokens, HMAC-SHA256)
  libjwt-dev
  # outgoing HTTP client (resource file download)
  libcurl4-openssl-dev
  # web tests (HTTPS and HTTP/2 clients, test certificates) and the web benchmark
  curl openssl wrk nghttp2-client nginx
  # WebSocket client of the web tests
  python3-websockets
  # HTTP/2 client of the web tests that holds streams open and windows shut
  python3-h2
  # the local Redis server of the run command
  redis-server
)

if [ -n "${EXTRA_PACKAGES:-}" ]; then
  # shellcheck disable=SC2206
  packages+=(${EXTRA_PACKAGES})
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# Several builds on one machine may install at once: take turns.
exec 9>/var/lock/gnss-install-deps.lock
flock 9
apt-get update
apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
