"""Prints the id of every test case in this folder, one a line, for CTest."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def cases(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from cases(item)
        else:
            yield item.id()


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    for case in cases(unittest.defaultTestLoader.discover(HERE, pattern="test_*.py")):
        print(case)
