#!/usr/bin/env bash
# Installs, builds and starts the service from the repository's folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
entry=build/release/src/app/gnss-caster
if [ ! -x "$entry" ]; then
  echo "run: the build has no service entry yet; the libraries are built in build/release"
  exit 0
fi
exec "$entry" "$@"
