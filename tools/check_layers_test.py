#!/usr/bin/env python3
"""Runs check_layers over small throw-away trees."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402


class CheckLayersTest(unittest.TestCase):
    def tree(self, files):
        """Writes {relative path: text} under a fresh src/ and returns the check's problems."""
        with tempfile.TemporaryDirectory() as top:
            src = os.path.join(top, "src")
            for rel, text in files.items():
                path = os.path.join(src, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            return [p.replace(src + os.sep, "") for p in check_layers.check_tree(src)]

    def test_includes_downwards_and_within_the_folder_pass(self):
        problems = self.tree({
            "base/error.h": "#pragma once\n",
            "core/store.h": '#include "base/error.h"\n#include "core/other.h"\n',
            "core/other.h": "",
            "vault/keys.cpp": '#include <vector>\n#include "core/store.h"\n#include "fmt/format.h"\n',
            "vault/keys_test.cpp": '#include "core/testing/temp.h"\n',
            "core/testing/temp.h": '#include "base/error.h"\n',
            "agent/main.cpp": '#  include "vault/keys.h"\n',
        })
        self.assertEqual(problems, [])

    def test_reports_each_include_against_the_order(self):
        cases = [
            # (file, text, what the problem says)
            ("base/text.h", '#include "core/store.h"\n', "base includes core, a layer above it"),
            ("platform/linux/acl.cpp", '#include "log/log.h"\n',
             "platform includes log, a layer above it"),
            ("cloud/conn.cpp", '#include "vault/keys.h"\n', "cloud includes its sibling vault"),
            ("login/m.h", '#include "update/u.h"\n', "login includes its sibling update"),
            # A test helper of a higher or sibling layer is still a dependency upwards.
            ("core/testing/fixture.h", '#include "vault/testing/db.h"\n',
             "core includes vault, a layer above it"),
            ("cloud/conn_test.cpp", '#include "accounts/testing/fake.h"\n',
             "cloud includes its sibling accounts"),
        ]
        for path, text, want in cases:
            with self.subTest(path=path):
                folder = path.split("/")[0]
                problems = self.tree({path: text, "vault/keys.h": "", "core/store.h": "",
                                      "log/log.h": "", "update/u.h": "", "accounts/a.h": "",
                                      folder + "/x.h": ""})
                self.assertEqual(problems, [f"{path}:1: {want}"])

    def test_a_folder_outside_the_order_fails(self):
        problems = self.tree({"widgets/w.h": "", "agent/a.cpp": '#include "widgets/w.h"\n'})
        self.assertEqual(problems, [
            "agent/a.cpp:1: includes widgets/, which has no place in the layer order",
            "widgets: folder has no place in the layer order",
        ])

    def test_the_tool_exits_non_zero_on_a_problem(self):
        with tempfile.TemporaryDirectory() as top:
            os.makedirs(os.path.join(top, "base"))
            os.makedirs(os.path.join(top, "agent"))
            with open(os.path.join(top, "base", "b.h"), "w") as f:
                f.write('#include "agent/a.h"\n')
            self.assertEqual(check_layers.main(["check_layers.py", top]), 1)
            os.remove(os.path.join(top, "base", "b.h"))
            self.assertEqual(check_layers.main(["check_layers.py", top]), 0)


if __name__ == "__main__":
    unittest.main()
