#!/usr/bin/env python3
"""scripts/include-graph on small trees: it fails on a loop between folders or
between the units of one folder, names the includes that close it, and lets
one-way includes and what tests include pass."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'scripts', 'include-graph')

# (what the case shows, the tree's files with the includes of each, exit
# status, lines the loop report must hold)
CASES = [
    ('one-way includes pass',
     {'a/x.h': [], 'a/x.cpp': ['a/x.h'], 'a/y.h': ['a/x.h'], 'a/y.cpp': ['a/y.h', 'b/z.h'], 'b/z.h': []},
     0, []),
    ('folders that include each other fail',
     {'a/x.h': ['b/z.h'], 'b/z.h': [], 'b/z.cpp': ['b/z.h', 'a/x.h']},
     1, ['loop among folders a, b', 'a/x.h -> b/z.h', 'b/z.cpp -> a/x.h']),
    ('two sources that include each other\'s header fail',
     {'a/x.h': [], 'a/x.cpp': ['a/x.h', 'a/y.h'], 'a/y.h': [], 'a/y.cpp': ['a/y.h', 'a/x.h']},
     1, ['loop among units a/x, a/y', 'a/x.cpp -> a/y.h', 'a/y.cpp -> a/x.h']),
    ('a loop through three units fails',
     {'a/x.h': ['a/y.h'], 'a/y.h': [], 'a/y.cpp': ['a/w.h'], 'a/w.h': [], 'a/w.cpp': ['a/x.h']},
     1, ['loop among units a/w, a/x, a/y']),
    ('a unit including its own header is no loop',
     {'a/x.h': [], 'a/x.cpp': ['a/x.h']},
     0, []),
    ('tests may include anything',
     {'a/x.h': [], 'a/x.cpp': ['a/x.h'], 'a/tests/x_test.cpp': ['a/x.h'], 'a/tests/x_test.h': ['a/x.h'],
      'a/y.h': ['a/tests/x_test.h']},
     0, []),
]


class IncludeGraphTest(unittest.TestCase):
    def test_cases(self):
        for name, files, status, lines in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, included in files.items():
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(root, path), 'w', encoding='utf-8') as f:
                        f.writelines(f'#include "{i}"\n' for i in included)
                run = subprocess.run([sys.executable, SCRIPT, '--root', root], capture_output=True, text=True)
                self.assertEqual(run.returncode, status, run.stderr)
                for line in lines:
                    self.assertIn(line, run.stderr)

    def test_dot_prints_the_folder_graph(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'a'))
            os.makedirs(os.path.join(root, 'b'))
            with open(os.path.join(root, 'a', 'x.h'), 'w', encoding='utf-8') as f:
                f.write('#include "b/z.h"\n')
            open(os.path.join(root, 'b', 'z.h'), 'w', encoding='utf-8').close()
            run = subprocess.run([sys.executable, SCRIPT, '--root', root, '--dot'], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertTrue(run.stdout.startswith('digraph includes {'))
            self.assertIn('"a" -> "b";', run.stdout)


if __name__ == '__main__':
    unittest.main()
