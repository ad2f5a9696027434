#!/usr/bin/env python3
"""The man pages in docs/man/ keep up with the programs' --help: every option,
command and exit status that a program's --help names is in its page. The
programs asked: obgw, obgwctl and each of its commands (and their subcommands
where a command's help sends there), obgw-client and obgw-client serve.

What counts as named in --help: every option of a usage block ("Usage:" to the
next blank line) or of an entry's head (an indented line of at most six
spaces, up to its first gap of two spaces), so that options of other programs
quoted in prose ("mpv --playlist=URL") do not; the commands of a "Commands:"
or "Subcommands:" list and of the usage lines; the numbers of the "Exit
status:" paragraph. In the page, an option must appear anywhere (obgwctl's:
in its command's entries), a command in the head of an entry of COMMANDS, an
exit status in EXIT STATUS. An option that no usage line of the page's
programs shows outside brackets (optional) is not outside them in its
SYNOPSIS either."""

import argparse
import os
import re
import subprocess
import sys
import unittest

BIN = None
MAN = None

# (the program's arguments before --help, its page, where its options belong:
# None for anywhere in the page, else the command whose entries hold them)
PROGRAMS = [
    (["obgw"], "obgw.8", None),
    (["obgw-client"], "obgw-client.1", None),
    (["obgw-client", "serve"], "obgw-client.1", None),
    (["obgwctl"], "obgwctl.8", None),
]

OPTION = re.compile(r"(?<![\w/-])(--?[A-Za-z][\w-]*|/[A-Z]\w*=)")


def ask_help(args):
    result = subprocess.run([os.path.join(BIN, args[0]), *args[1:], "--help"], capture_output=True, text=True,
                            timeout=30, stdin=subprocess.DEVNULL, env=dict(os.environ, LANG="C", LC_ALL="C"))
    if result.returncode != 0 or not result.stdout.startswith("Usage:"):
        raise AssertionError("%s --help: exit %d\n%s%s" % (" ".join(args), result.returncode, result.stdout,
                                                           result.stderr))
    return result.stdout


class Help:
    """What one --help text names."""

    def __init__(self, text, program):
        self.lines = text.splitlines()
        self.usage = []
        block = False
        for line in self.lines:
            block = line.startswith("Usage:") or (block and line.strip() != "")
            if block:
                self.usage.append(line.replace("Usage:", "", 1))
        self.options = set()
        for line in self.usage:
            self.options |= set(OPTION.findall(line))
        for line in self.lines:
            if self.is_head(line):
                self.options |= set(OPTION.findall(self.head(line)))
        # The options of the usage lines, and those shown outside brackets.
        self.in_usage = set(OPTION.findall(" ".join(self.usage)))
        self.required = set()
        for line in self.usage:
            self.required |= set(unbracketed_options(line))
        self.commands = self.listed_commands()
        # The words after "PROGRAM " in the usage lines, "on|off" split.
        for line in self.usage:
            match = re.match(r"\s*%s\s+([a-z][\w|-]*)" % re.escape(program), line)
            if match:
                self.commands |= set(match.group(1).split("|"))
        exits = re.search(r"Exit status:(.*?)(?:\n\s*\n|\Z)", text, re.S)
        self.exit_statuses = set(re.findall(r"(?<![\w.-])\d+(?![\w.])", exits.group(1))) if exits else set()

    @staticmethod
    def is_head(line):
        indent = len(line) - len(line.lstrip(" "))
        return 0 < indent <= 6 and line.strip() != ""

    @staticmethod
    def head(line):
        return re.split(r" {2,}", line.strip(), maxsplit=1)[0]

    def listed_commands(self):
        commands = set()
        listing = False
        for line in self.lines:
            if re.match(r"(Sub)?[Cc]ommands:\s*$", line):
                listing = True
            elif not line.startswith(" "):
                listing = False
            elif listing and self.is_head(line):
                commands.add(line.split()[0])
        return commands


def unbracketed_options(text):
    depth = 0
    found = []
    for token in re.findall(r"[\[\]]|[^\s\[\]|]+", text):
        if token == "[":
            depth += 1
        elif token == "]":
            depth -= 1
        elif depth == 0:
            found += OPTION.findall(token)
    return found


# ---- a man page as text ----

def unescape(text):
    text = text.replace("\\e", "\x00")
    text = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", text)
    text = re.sub(r"\\\((..)", lambda m: {"aq": "'", "em": "--", "en": "-", "dq": '"'}.get(m.group(1), ""), text)
    text = text.replace("\\-", "-").replace("\\&", "").replace("\\ ", " ").replace("\\|", "").replace("\\^", "")
    return text.replace("\x00", "\\")


def macro_arguments(text):
    return [a[1:-1].replace('""', '"') if a.startswith('"') else a
            for a in re.findall(r'"(?:[^"]|"")*"?|\S+', text)]


class ManPage:
    """The text of each section, and the heads of its entries (.TP, .IP)."""

    ALTERNATING = {"BR", "BI", "IB", "IR", "RI", "RB"}

    def __init__(self, path):
        self.sections = {}
        self.heads = {}
        section = None
        head_next = False
        with open(path, encoding="utf-8") as f:
            for raw in f:
                raw = raw.rstrip("\n")
                if raw.startswith(".\\\"") or raw.startswith("'\\\""):
                    continue
                is_head = head_next
                head_next = False
                if raw.startswith("."):
                    name, _, rest = raw[1:].partition(" ")
                    arguments = macro_arguments(rest)
                    if name in ("SH", "SS"):
                        section = " ".join(arguments)
                        self.sections.setdefault(section, "")
                        self.heads.setdefault(section, [])
                        continue
                    if name in ("TP", "TQ"):
                        head_next = True
                        continue
                    if name == "IP" and arguments:
                        line = arguments[0]
                        is_head = True
                    elif name in self.ALTERNATING:
                        line = "".join(arguments)
                    elif name in ("B", "I", "SM", "SB"):
                        line = " ".join(arguments)
                    else:
                        continue  # layout: .PP, .RS, .PD, .br, .nf ...
                else:
                    line = raw
                if section is None:
                    continue
                line = unescape(line)
                self.sections[section] += line + "\n"
                if is_head:
                    self.heads[section].append(line)

    def text(self):
        return "".join(self.sections.values())

    def entries(self, command):
        """The text of the COMMANDS entries whose head starts with command:
        their heads and what follows them up to the next head of another."""
        out = []
        keep = False
        heads = iter(self.heads.get("COMMANDS", []))
        head = next(heads, None)
        for line in self.sections.get("COMMANDS", "").splitlines():
            if line == head:
                keep = re.match(r"%s(?![\w-])" % re.escape(command), line) is not None
                head = next(heads, None)
            if keep:
                out.append(line)
        return "\n".join(out)

    def commands(self, prefix):
        """The commands that heads of COMMANDS name after prefix: the first
        word of each alternative ("cert list | cert name", "on|off")."""
        names = set()
        for head in self.heads.get("COMMANDS", []):
            for alternative in head.split(" | "):
                if alternative.startswith(prefix) and alternative[len(prefix):].strip():
                    names |= set(alternative[len(prefix):].split()[0].split("|"))
        return names


def contains(text, word):
    """word in text, not as a part of a longer word ("--port" is not in "--ports")."""
    end = r"(?![\w-])" if re.match(r".*\w$", word) else ""
    return re.search(r"(?<![\w-])" + re.escape(word) + end, text) is not None


def helps():
    """(arguments, help, page, scope) of every help asked: obgwctl's commands
    and, where a command's help sends to them, its subcommands' too."""
    out = []
    for args, page, scope in PROGRAMS:
        found = Help(ask_help(args), " ".join(args))
        out.append((args, found, page, scope))
        if args != ["obgwctl"]:
            continue
        for command in sorted(found.commands):
            text = ask_help(["obgwctl", command])
            inner = Help(text, "obgwctl " + command)
            out.append((["obgwctl", command], inner, page, command))
            if "obgwctl %s SUBCOMMAND --help" % command in text:
                for sub in sorted(inner.commands):
                    args = ["obgwctl", command, sub]
                    out.append((args, Help(ask_help(args), " ".join(args)), page, command))
    return out


class ManPagesTest(unittest.TestCase):
    maxDiff = None

    def test_every_option_command_and_exit_status_of_the_help_is_in_the_page(self):
        asked = helps()
        self.assertIn(["obgwctl", "client"], [args for args, _, _, _ in asked])  # obgwctl's list was read
        pages = {}
        for args, found, page_name, scope in asked:
            page = pages.setdefault(page_name, ManPage(os.path.join(MAN, page_name)))
            where = page.text() if scope is None else page.entries(scope)
            problems = []
            problems += ["option %s" % o for o in sorted(found.options) if not contains(where, o)]
            # A command of a command (obgwctl client restore) is looked for with its command in front.
            problems += ["command %s (in COMMANDS)" % c
                         for c in sorted(found.commands - page.commands(scope + " " if scope else ""))]
            problems += ["exit status %s (in EXIT STATUS)" % s for s in sorted(found.exit_statuses, key=int)
                         if not contains(page.sections.get("EXIT STATUS", ""), s)]
            with self.subTest(" ".join(args)):
                self.assertEqual(problems, [], "%s --help names what %s lacks" % (" ".join(args), page_name))
        # An option that no usage line of a page's programs shows as required
        # is not shown as required in its SYNOPSIS.
        for page_name, page in pages.items():
            required = set()
            mentioned = set()
            for _, found, name, _ in asked:
                if name == page_name:
                    required |= found.required
                    mentioned |= found.in_usage
            shown = set(unbracketed_options(page.sections.get("SYNOPSIS", "")))
            with self.subTest(page_name + " SYNOPSIS"):
                self.assertEqual(sorted((mentioned - required) & shown), [],
                                 "%s's SYNOPSIS shows options as required that --help shows in brackets" % page_name)

    def test_the_reading_of_help_texts_and_roff(self):
        # The rules above on a help text made for them, so that none reads nothing.
        found = Help("Usage: prog run|stop [--alpha] --beta B\n       prog list [--alpha]\n\n"
                     "  -q, --quiet    says less; mpv --never here\n"
                     "Commands:\n  run      runs --gamma\n"
                     "Text that names --delta.\nExit status: 0 fine,\n1 not, 130 ended.\n\nSee 3.\n", "prog")
        self.assertEqual(found.options, {"--alpha", "--beta", "-q", "--quiet"})
        self.assertEqual((found.in_usage, found.required), ({"--alpha", "--beta"}, {"--beta"}))
        self.assertEqual(found.commands, {"run", "stop", "list"})
        self.assertEqual(found.exit_statuses, {"0", "1", "130"})
        self.assertEqual(unescape(r"\fB\-\-x\fP \fIA\fR \e \(aq"), "--x A \\ '")
        self.assertEqual(macro_arguments(r'\-\-a " [" B "x ""y"""'), [r"\-\-a", " [", "B", 'x "y"'])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--man", required=True)
    args, rest = parser.parse_known_args()
    BIN = args.bin
    MAN = args.man
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
