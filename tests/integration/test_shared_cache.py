"""Every vendor's installer of one release shares the user's cache. Two
servers can send the same ETag line for different agents: the cache knows
which URL its agent came from, so one vendor's installer never runs the
other's agent."""

import os
import unittest

import support


class TwoVendorsTest(unittest.TestCase):
    def test_the_same_etag_from_another_url_is_another_agent(self):
        self.run_two_vendors({"A": "", "B": ""})

    def test_a_long_url_is_recorded_and_told_apart_as_well(self):
        # A record far longer than a page: it is read whole, never taken for
        # no record at all (which any URL would match).
        self.run_two_vendors({"A": "?" + "a" * 4200, "B": ""})

    def run_two_vendors(self, queries):
        directory = support.temp_dir(self)
        home = support.temp_dir(self, prefix="vx-it-home-")
        record = os.path.join(directory, "record")
        bundle = support.make_zip(os.path.join(directory, "bundle.zip"), {"a": b"a"})
        installers = {}
        for vendor in ("A", "B"):
            agent = support.make_agent_zip(os.path.join(directory, f"agent-{vendor}.zip"),
                                           f'#!/bin/sh\necho {vendor} > "$RECORD_FILE"\n')
            # Both servers send ETag: "v1".
            server = support.ScriptedServer({"body_file": agent})
            server.__enter__()
            self.addCleanup(server.stop)
            installers[vendor] = (os.path.join(directory, f"installer-{vendor}"), server)
            support.pack(bundle, server.url("/agent.zip" + queries[vendor]),
                         installers[vendor][0])
        for vendor, downloads in (("A", 1), ("B", 1), ("A", 2), ("A", 2)):
            with self.subTest(vendor=vendor):
                program, server = installers[vendor]
                result = support.run_installer(program, env={"HOME": home, "RECORD_FILE": record})
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                with open(record) as f:
                    self.assertEqual(f.read(), vendor + "\n")
                self.assertEqual(server.stats().get("GET", 0), downloads)


if __name__ == "__main__":
    unittest.main()
