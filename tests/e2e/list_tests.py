#!/usr/bin/env python3
"""Prints the id of every end-to-end test method (module.Class.method), one a
line, for CMake to register with ctest. A module that cannot even be imported
is listed as "<module>.IMPORT" so that ctest shows its error instead of the
test silently vanishing. Lists this folder's modules, or those of the folder
given as the one argument."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def ids(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from ids(item)
        else:
            yield item.id()


def main():
    folder = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else HERE
    sys.path.insert(0, folder)
    sys.dont_write_bytecode = True
    loader = unittest.TestLoader()
    for name in sorted(os.listdir(folder)):
        if not (name.startswith("test_") and name.endswith(".py")):
            continue
        module = name[:-3]
        try:
            suite = loader.loadTestsFromName(module)
        except Exception:  # a broken module still gets a (failing) test
            print(f"{module}.IMPORT")
            continue
        found = list(ids(suite))
        # The loader turns an import error into a synthetic failing test.
        if any(t.startswith("unittest.loader._FailedTest") for t in found):
            print(f"{module}.IMPORT")
            continue
        for test_id in found:
            print(test_id)
    return 0


if __name__ == "__main__":
    sys.exit(main())
