#!/usr/bin/env bash
# Installs the dependencies, builds the service and runs it in the foreground
# on the example configuration (port 8080, stand-in engine).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/release -j"$(nproc)"
exec build/release/Tavrix2Server "${1:-examples/server.json}"
