#!/usr/bin/env python3
"""Makes the Debian package the package tests inspect: configures the release
tree with the release preset, builds it and runs CPack, the same steps as
`make package`. An up-to-date tree costs seconds; a fresh one, a release
build.

Environment: NIBWRIGHT_PACKAGE_TREE (the tree), NIBWRIGHT_CMAKE (cmake to use),
CMAKE_BUILD_PARALLEL_LEVEL (jobs; default: the machine's processors)."""
import os
import subprocess
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(argv):
    print("+ " + " ".join(argv), flush=True)
    rc = subprocess.run(argv, cwd=SOURCE_DIR, stdin=subprocess.DEVNULL).returncode
    if rc != 0:
        sys.exit(f"build_package: {argv[0]} failed with exit code {rc}")


def main():
    tree = os.environ.get("NIBWRIGHT_PACKAGE_TREE") or os.path.join(SOURCE_DIR, "build", "release")
    cmake = os.environ.get("NIBWRIGHT_CMAKE") or "cmake"
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
    run([cmake, "--preset", "release", "-B", tree])
    run([cmake, "--build", tree, "-j", jobs])
    run([cmake, "--build", tree, "--target", "package"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
