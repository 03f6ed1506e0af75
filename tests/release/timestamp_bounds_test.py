"""The timestamp step's bounds (each try's, the whole step's, and memory's),
as timestamp_test.py's rows, in a module of their own so that they run
beside those: most of their time is the waiting they pin."""

import unittest

import timestamp_test
from building import rows


def setUpModule():
    timestamp_test.setUpModule()


@rows(timestamp_test.BOUNDS)
class Bounds(timestamp_test.AuthorityRows, unittest.TestCase):
    pass
