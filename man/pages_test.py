#!/usr/bin/env python3
"""The manual pages render cleanly, and every program answers --help, --version and a usage
error alike, its --help being the short form of its page; the bash completions complete."""
import argparse
import glob
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import man_text  # noqa: E402

ARGS = None
PROGRAMS = ["orra-agent", "orra-accounts", "orra-provision", "orra-logon"]


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, **kwargs)


class PagesTest(unittest.TestCase):
    def test_every_page_renders_without_warnings(self):
        pages = sorted(glob.glob(os.path.join(ARGS.man, "*.gz")))
        self.assertEqual(len(pages), len(glob.glob(os.path.join(ARGS.source, "*.scd"))))
        for page in pages:
            with self.subTest(page=os.path.basename(page)):
                shown = run(["man", "--warnings", "-l", page], env={**os.environ, "MANWIDTH": "80"})
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual(shown.stderr, "")
                for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"):
                    self.assertIn("\n" + heading + "\n", shown.stdout)

    def test_help_is_the_short_form_of_the_page(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                page = glob.glob(os.path.join(ARGS.source, program + ".[0-9].scd"))[0]
                with open(page, encoding="utf-8") as f:
                    expected = man_text.help_text(f.read())
                shown = run([os.path.join(ARGS.bin, program), "--help"])
                self.assertEqual((shown.returncode, shown.stdout, shown.stderr), (0, expected, ""))

    def test_version_and_usage_errors_are_alike(self):
        versions = set()
        for program in PROGRAMS:
            with self.subTest(program=program):
                shown = run([os.path.join(ARGS.bin, program), "--version"])
                self.assertEqual(shown.returncode, 0)
                name, version = shown.stdout.split()
                self.assertEqual(name, program)
                versions.add(version)
                wrong = run([os.path.join(ARGS.bin, program), "--no-such-option"])
                self.assertEqual((wrong.returncode, wrong.stdout), (2, ""))
                self.assertEqual(wrong.stderr.splitlines()[0],
                                 program + ": unknown option --no-such-option")
        self.assertEqual(len(versions), 1)

    def test_completion_offers_commands_then_options(self):
        cases = [
            ("orra-agent", ["orra-agent", "ch"], ["check"]),
            ("orra-agent", ["orra-agent", "status", "--j"], ["--json"]),
            ("orra-accounts", ["orra-accounts", "--backend=x", "set-"],
             ["set-enabled", "set-admin", "set-full-name"]),
            ("orra-provision", ["orra-provision", "--fo"], ["--force"]),
            ("orra-logon", ["orra-logon", "lo"], ["login"]),
        ]
        for program, words, expected in cases:
            with self.subTest(words=words):
                script = os.path.join(ARGS.man, "completions", program)
                line = " ".join(words)
                shell = (f'source "{script}"; COMP_WORDS=({line}); COMP_CWORD={len(words) - 1}; '
                         f'$(complete -p {program} | sed "s/.*-F \\([^ ]*\\) .*/\\1/"); '
                         'printf "%s\\n" "${COMPREPLY[@]}"')
                shown = run(["bash", "-c", shell])
                self.assertEqual(shown.stderr, "")
                self.assertEqual(sorted(shown.stdout.split()), sorted(expected))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
