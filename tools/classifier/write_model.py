#!/usr/bin/python3
"""Writes the model document from a weights file of "index<TAB>weight" lines.

Usage: write_model.py WEIGHTS.tsv OUTPUT.json

The fixed scalars, dense arrays and pinned rows come from model_constants.py; the
document is one line in Python's json.dumps layout (", " and ": "), without a newline.
"""
import json
import sys

sys.dont_write_bytecode = True
import model_constants as m  # noqa: E402


def main():
    weights = dict(m.PINNED)
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            index, weight = line.split("\t")
            index, weight = int(index), float(weight)
            if index in m.PINNED:
                continue
            if not (m.MIN_INDEX < index < m.MAX_INDEX) or weight == 0.0:
                sys.exit(f"bad row {index} {weight}")
            weights[index] = min(max(weight, m.MIN_WEIGHT), m.MAX_WEIGHT)
    indices = sorted(weights)
    doc = {
        "version": m.VERSION,
        "dims": m.DIMS,
        "allow_below": m.ALLOW_BELOW,
        "block_above": m.BLOCK_ABOVE,
        "bias": m.BIAS,
        "sparse_indices": indices,
        "sparse_weights": [weights[i] for i in indices],
        "dense_weights": m.DENSE_WEIGHTS,
        "dense_mean": m.DENSE_MEAN,
        "dense_std": m.DENSE_STD,
        "engineered": m.ENGINEERED,
    }
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(json.dumps(doc))


if __name__ == "__main__":
    main()
