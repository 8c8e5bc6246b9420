#!/bin/bash
# Rebuilds the built-in classifier model: corpus, training, document.
# Usage: tools/classifier/retrain.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target qvn-classifier-train
/usr/bin/python3 -B "$here/write_model.py" /dev/null "$work/base.json"
/usr/bin/python3 "$here/build_corpus.py" "$work/corpus.tsv"
"$build/bin/qvn-classifier-train" --base "$work/base.json" --corpus "$work/corpus.tsv" \
  --out "$work/weights.tsv"
/usr/bin/python3 -B "$here/write_model.py" "$work/weights.tsv" "$root/libs/classify/data/model.json"
echo "wrote $root/libs/classify/data/model.json ($(wc -c < "$root/libs/classify/data/model.json") bytes)"
