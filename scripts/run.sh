#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/vardex3
