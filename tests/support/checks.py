"""The checks of the program tests: each failed check is printed at once and counted, and
finish() ends the script with status 1 when any failed."""

import sys

FAILURES = []


def check(cond, message, detail=None):
    """Counts a failure when `cond` is false; `detail` (the evidence) is printed under it."""
    if not cond:
        FAILURES.append(message)
        print("FAIL:", message, file=sys.stderr)
        if detail:
            print("     " + str(detail).replace("\n", "\n     "), file=sys.stderr)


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


def run_cases(*classes, before=None, after=None):
    """Runs each `test_` method of the classes (classes and methods in name order) on a fresh
    instance, between its set_up() and tear_down() where it has them, with before() run
    first and after() last, then finish()."""
    if before:
        before()
    try:
        for cls in sorted(classes, key=lambda c: c.__name__):
            for name in sorted(n for n in vars(cls) if n.startswith("test_")):
                print(f"== {cls.__name__}.{name}", flush=True)
                case = cls()
                if hasattr(case, "set_up"):
                    case.set_up()
                try:
                    getattr(case, name)()
                finally:
                    if hasattr(case, "tear_down"):
                        case.tear_down()
    finally:
        if after:
            after()
    finish()
