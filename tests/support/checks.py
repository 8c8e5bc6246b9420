"""The checks of the program tests: each failed check is printed at once and counted, and
finish() ends the script with status 1 when any failed."""

import sys

FAILURES = []


def check(cond, message):
    if not cond:
        FAILURES.append(message)
        print("FAIL:", message, file=sys.stderr)


def equal(actual, expected, what):
    check(actual == expected, f"{what}: expected {expected!r}, got {actual!r}")


def eq(got, want, message):
    check(got == want, "%s\n  got:  %r\n  want: %r" % (message, got, want))


def finish():
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), file=sys.stderr)
        sys.exit(1)
    print("ok")


def run_in_world(make_world, tests):
    """Runs each test against one world made for them all, closes it, then finish()."""
    world = make_world()
    try:
        for test in tests:
            print(f"== {test.__name__}", flush=True)
            test(world)
    finally:
        world.close()
    finish()
