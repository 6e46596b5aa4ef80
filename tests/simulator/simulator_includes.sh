#!/usr/bin/env bash
# Fails when the simulated device or the SDK's C interface includes a header
# of the program (core/, window/, cli/): the simulator is an SDK library like
# the vendor's, built on sdk/ and its own files only.
set -euo pipefail
found=""
for folder in "$@"; do
    found+=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](core|window|cli)/' "$folder" || true)
done
if [ -n "$found" ]; then
    echo "The SDK library's side includes headers of the program:"
    echo "$found"
    exit 1
fi
echo "nothing of core/, window/ or cli/ included in $*"
