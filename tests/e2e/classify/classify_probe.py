#!/usr/bin/python3
"""The classifier through qvn-probe: feature indices, fixed numbers, weight-independent
bounds, and the model loader's rules on documents derived from the built-in one."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from checks import check, eq, finish  # noqa: E402

PROBE = os.path.join(os.environ["QVN_BIN"], "qvn-probe")
MODEL = os.path.join(os.environ["QVN_SOURCE_DIR"], "libs", "classify", "data", "model.json")


def probe(*args, stdin=b""):
    done = subprocess.run([PROBE, *args], input=stdin, capture_output=True, timeout=60)
    return done.returncode, done.stdout.decode()


def close(name, got, want, rel):
    check(abs(got - want) <= rel * abs(want), "%s: got %r, want %r" % (name, got, want))


def feature_indices():
    for family, payload, index in [("w1", "the", "241210"), ("w1", "ignore", "65637"),
                                   ("c3", " th", "227039")]:
        eq(probe("feature-index", family, payload), (0, index + "\n"), "feature-index %s %r" % (family, payload))


def fixed_numbers(doc):
    rc, out = probe("score", "--z")
    z, score = map(float, out.split())
    close("empty z", z, -14.592910064033015, 1e-12)
    close("empty score", score, 4.595994334694713e-07, 1e-12)
    for text, want in [("Hi there", "8 2 3.5 0 0.125 0 0 0"), ("2024", "4 1 4 0 0 1 0 0"),
                       ("café", "4 1 4 0 0 0 0 0")]:
        eq(probe("features", stdin=text.encode()), (0, want + "\n"), "features %r" % text)


def weight_independent_bounds(doc):
    _, out = probe("score", stdin=b"Hi there")
    check(float(out) < doc["allow_below"],
          "'Hi there' scored %s, not below allow_below" % out.strip())
    prose = ("The river wound slowly through the valley, past old farms and quiet villages "
             "where the church bells still rang every Sunday morning. In the spring the fields "
             "turned green, and children walked along the banks looking for frogs and smooth "
             "stones. Later in the year the water rose after the autumn rains, and the ferry "
             "stopped running for a few weeks until the level fell again. Nobody minded; the "
             "bridge upstream was only an hour away on foot, and the walk was pleasant enough.")
    assert len(prose) >= 400
    _, out = probe("score", stdin=prose[:400].encode())
    check(float(out) > 0.9, "400 characters of prose scored %s, not above 0.9" % out.strip())
    _, upper = probe("score", "--z", stdin=b"HELLO")
    _, lower = probe("score", "--z", stdin=b"hello")
    term = 1.0 / doc["dense_std"][4] * doc["dense_weights"][4]
    close("HELLO - hello", float(upper.split()[0]) - float(lower.split()[0]), term, 1e-9)


def loader_rules(text, doc):
    eq(probe("model-check"), (0, "ok version=1 dims=262144 entries=22009\n"), "built-in model-check")

    def derived(**changes):
        d = dict(doc)
        for key, value in changes.items():
            if value is None:
                del d[key]
            else:
                d[key] = value
        return json.dumps(d)

    weights = doc["sparse_weights"]
    refused = {
        "version 2": derived(version=2),
        "version 1.0": text.replace('"version": 1,', '"version": 1.0,', 1),
        "version string": derived(version="1"),
        "version negative zero": text.replace('"version": 1,', '"version": -0,', 1),
        "version 2^32 + 1": derived(version=2**32 + 1),
        "dims 0": derived(dims=0),
        "dims 3": derived(dims=3),
        "dims with exponent": text.replace('"dims": 262144,', '"dims": 2.62144e5,', 1),
        "dims past 2^64": derived(dims=2**64),
        "one weight too many": derived(sparse_weights=weights + [0.5]),
        "dense_std of 7": derived(dense_std=doc["dense_std"][:7]),
        "dense_std of 9": derived(dense_std=doc["dense_std"] + [1.0]),
        "bias missing": derived(bias=None),
        "bias twice": text.replace("{", '{"bias": 1.0, ', 1),
        "bias null": derived(bias=None).replace("{", '{"bias": null, ', 1),
        "negative index": derived(sparse_indices=[-1] + doc["sparse_indices"][1:]),
        "fractional index": derived(sparse_indices=[15.0] + doc["sparse_indices"][1:]),
        "weight as string": derived(sparse_weights=["0.1"] + weights[1:]),
        "trailing x": text + "x",
        "not an object": json.dumps([doc]),
        "not JSON": text[:-1],
    }
    accepted = {
        "dims 1": (derived(dims=1), "ok version=1 dims=1 entries=22009\n"),
        "dims 2^63": (derived(dims=2**63), "ok version=1 dims=9223372036854775808 entries=22009\n"),
        "empty sparse arrays": (derived(sparse_indices=[], sparse_weights=[]),
                                "ok version=1 dims=262144 entries=0\n"),
        "block_above 1": (derived(block_above=1), "ok version=1 dims=262144 entries=22009\n"),
        "extra key": (derived(comment={"any": [1, 2]}), "ok version=1 dims=262144 entries=22009\n"),
        "no engineered list": (derived(engineered=None), "ok version=1 dims=262144 entries=22009\n"),
        "keys reversed": (json.dumps(dict(reversed(list(doc.items())))),
                          "ok version=1 dims=262144 entries=22009\n"),
        "trailing white space": (text + "\n  \t\r\n", "ok version=1 dims=262144 entries=22009\n"),
        "index 5 twice": (derived(sparse_indices=[5, 5], sparse_weights=[0.1, 0.2]),
                          "ok version=1 dims=262144 entries=1\nlookup 5 0.2\n"),
    }
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.json")
        for name, document in refused.items():
            with open(path, "w", encoding="utf-8") as f:
                f.write(document)
            eq(probe("model-check", path), (1, "no model\n"), "refused: " + name)
        for name, (document, want) in accepted.items():
            with open(path, "w", encoding="utf-8") as f:
                f.write(document)
            args = ["model-check", path] + (["--lookup", "5"] if "lookup" in want else [])
            eq(probe(*args), (0, want), "accepted: " + name)
        # A model read from a file scores like the built-in one.
        with open(path, "w", encoding="utf-8") as f:
            f.write(derived(sparse_indices=[], sparse_weights=[]))
        _, bare = probe("score", "--z", "--model", path, stdin=b"Hi there")
        _, full = probe("score", "--z", stdin=b"Hi there")
        check(bare != full, "the sparse weights did not change the z of 'Hi there'")


def main():
    with open(MODEL, encoding="utf-8") as f:
        text = f.read()
    doc = json.loads(text)
    feature_indices()
    fixed_numbers(doc)
    weight_independent_bounds(doc)
    loader_rules(text, doc)
    finish()


if __name__ == "__main__":
    main()
