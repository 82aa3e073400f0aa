#!/usr/bin/env python3
"""Runs the layering check on small planted trees."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, check=False)
        return p.returncode, p.stdout


BASE = {
    "support/json/json.hpp": "#pragma once\n",
    "platform/shell/shell.hpp": '#include "json/json.hpp"\n',
    "velto-keys/hotkey/hotkey.hpp": '#include "platform/shell/shell.hpp"\n',
    "src/settings/settings.hpp": '#include "json/json.hpp"\n#include "velto-keys/hotkey/hotkey.hpp"\n',
    "src/lib/app.cpp": '#include "settings/settings.hpp"\n',
    "src/main.cpp": '#include "lib/app.hpp"\n',
    "src/lib/app.hpp": "#pragma once\n",
    "tests/settings/settings_test.cpp": '#include "lib/app.hpp"\n',
}


class LayeringCheck(unittest.TestCase):
    def test_a_downward_tree_is_clean(self):
        code, out = run(BASE)
        self.assertEqual(code, 0, out)
        self.assertIn("layering check: clean", out)

    def test_upward_includes_fail_with_the_line(self):
        cases = [
            ("support/json/value.cpp", '#include "platform/shell/shell.hpp"\n', "support/json/value.cpp:1"),
            ("platform/shell/x.cpp", '\n#include "settings/settings.hpp"\n', "platform/shell/x.cpp:2"),
            ("velto-keys/hotkey/x.cpp", '#include "settings/settings.hpp"\n', "velto-keys/hotkey/x.cpp:1"),
            ("src/newmodule/x.cpp", '#include "lib/app.hpp"\n', "src/newmodule/x.cpp:1"),
        ]
        for rel, text, where in cases:
            with self.subTest(rel=rel):
                code, out = run({**BASE, rel: text})
                self.assertEqual(code, 1, out)
                self.assertIn(where + ": upward include of", out)

    def test_a_cycle_between_modules_fails(self):
        code, out = run({**BASE,
                         "src/a/a.hpp": '#include "b/b.hpp"\n',
                         "src/b/b.hpp": '#include "a/a.hpp"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn("module cycle between src/a, src/b", out)

    def test_managers_are_modules_of_their_own(self):
        shared = {"src/records/r.hpp": '#include "managers/model/m.hpp"\n',
                  "src/managers/model/m.hpp": "#pragma once\n"}
        code, out = run({**BASE, **shared, "src/managers/history/h.hpp": '#include "records/r.hpp"\n'})
        self.assertEqual(code, 0, out)
        code, out = run({**BASE, **shared, "src/managers/model/x.cpp": '#include "records/r.hpp"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn("module cycle between src/managers/model, src/records", out)

    def test_sideways_includes_without_a_cycle_pass(self):
        code, out = run({**BASE,
                         "src/a/a.hpp": '#include "b/b.hpp"\n',
                         "src/b/b.hpp": '#include "settings/settings.hpp"\n'})
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
