# A representative part of CPython's own socket, selectors and asyncio tests, run as an ordinary
# program (through korvan-run in the test, so that its sockets are the manager's). Left out:
# UDP-Lite (this kernel has none), abstract local names (the preload library refuses them;
# docs/preload.md) and VSOCK (the host's vsock), which are not the manager's to serve.
# Prints unittest's summary; exits 0 when everything that ran passed.
import sys
import unittest

LEFT_OUT = ("UDPLITE", "UDPLite", "AbstractNamespace", "VSOCK")


def cases(suite):
    for x in suite:
        if isinstance(x, unittest.TestSuite):
            yield from cases(x)
        else:
            yield x


def main():
    names = sys.argv[1:] or ["test.test_socket", "test.test_selectors", "test.test_asyncio.test_sock_lowlevel"]
    loader = unittest.defaultTestLoader
    suite = unittest.TestSuite()
    for name in names:
        for case in cases(loader.loadTestsFromName(name)):
            if not any(word in type(case).__name__ for word in LEFT_OUT):
                suite.addTest(case)
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
