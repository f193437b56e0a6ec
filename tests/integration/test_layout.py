"""The layering README's layout table states is the one the build
enforces: each folder's "uses" are exactly the folder libraries its
CMakeLists.txt names (EXPOSES and USES)."""

import os
import re
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CALL = re.compile(r"vx_folder_library\(\s*vx_(\w+)(.*?)\)", re.S)
ROW = re.compile(r"^\| `(\w+)/` \| .* \| ([a-z, ]+) \|$")


def build_layers():
    """{folder: set of folders} from every folder's CMakeLists.txt."""
    layers = {}
    for folder in sorted(os.listdir(TOP)):
        path = os.path.join(TOP, folder, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        with open(path) as f:
            for name, arguments in CALL.findall(f.read()):
                arguments = arguments.split("PROGRAM_SOURCES")[0]
                layers[name] = set(re.findall(r"\bvx_(\w+)\b", arguments)) - {"payload_zlib"}
    return layers


def readme_layers():
    layers = {}
    with open(os.path.join(TOP, "README.md")) as f:
        for line in f:
            found = ROW.match(line.rstrip("\n"))
            if found:
                uses = found.group(2).strip()
                layers[found.group(1)] = (set() if uses == "nothing" else
                                          {word.strip() for word in uses.split(",")})
    return layers


class LayoutTest(unittest.TestCase):
    def test_the_readme_table_is_what_the_build_enforces(self):
        built = build_layers()
        self.assertIn("agent", built)
        self.assertEqual(readme_layers(), built)


if __name__ == "__main__":
    unittest.main()
