"""What the build wrote about the package it made: read by the package tests."""
import json
import os
import unittest


def package_info():
    path = os.environ.get("NIBWRIGHT_PACKAGE_INFO")
    if not path:
        raise unittest.SkipTest("NIBWRIGHT_PACKAGE_INFO is not set: run under ctest")
    with open(path, "rb") as f:
        return json.load(f)
