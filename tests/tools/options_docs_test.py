#!/usr/bin/env python3
"""A tool's --help, its man page and its table in the README (or its own document) name the
same options, and where --help gives a default, the others give the same value.

    options_docs_test.py TOOL MANPAGE DOC SECTION

SECTION is the heading of DOC's part about the tool ("## zelvo-hub"); its tables are read,
and for zelvo-ipc also its prose. Exit status 0 when they agree, 1 with one line per
disagreement otherwise.
"""
import re
import subprocess
import sys

OPTION = re.compile(r"--[a-z][a-z0-9-]*")
# "(default 4M)", "default 1883, or ...", "(default 1.0: 5000 ...)": one value, then a
# mark; "default: the runtime directory" describes rather than names, and is left alone.
DEFAULT_AFTER = re.compile(r"\bdefault:? ([^\s,;()]+?)(?=[),;:]|\.(?:\s|$)|$)")
# "info (default)", "0 (the default)", "1 (default) or 2"
DEFAULT_BEFORE = re.compile(r"([^\s,(]+) \((?:the )?default\)")


def normalize(text):
    """Troff escapes and fonts away, angle brackets gone, lower case."""
    text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\(em", "-")
    return text.replace("<", "").replace(">", "").replace("`", "").lower()


def default_of(text):
    """The default value a text gives, or None."""
    text = normalize(text)
    found = DEFAULT_BEFORE.search(text) or DEFAULT_AFTER.search(text)
    return found.group(1).rstrip(".:") if found else None


def says(text, value):
    """Whether text names value as a word of its own ("1.0" not in "11.0", "4m" not in "64m")."""
    return re.search(r"(?<![\w.])" + re.escape(value) + r"(?![\w]|\.\d)", normalize(text)) is not None


def help_blocks(help_text):
    """option -> the text of its entry in --help's option column."""
    blocks = {}
    lines = help_text.splitlines()
    for i, line in enumerate(lines):
        if not re.match(r"^  (?:-[a-z], )?--[a-z]", line):
            continue
        column = re.split(r"\s{2,}", line.strip(), maxsplit=1)[0]
        text = line
        for follow in lines[i + 1 :]:
            if not follow.startswith("    ") or re.match(r"^  (?:-[a-z], )?--", follow):
                break
            text += " " + follow.strip()
        for name in OPTION.findall(column):
            blocks[name] = blocks.get(name, "") + " " + text
    return blocks


def help_options(help_text):
    """Every option --help names: its option column and the brackets of command lines."""
    named = set(help_blocks(help_text))
    for bracket in re.findall(r"\[(--[a-z][a-z0-9-]*)", help_text):
        named.add(bracket)
    return named


def man_blocks(man_text):
    """option -> the text of its .TP entry."""
    blocks = {}
    lines = man_text.splitlines()
    for i, line in enumerate(lines):
        if line.strip() != ".TP" or i + 1 >= len(lines):
            continue
        header = lines[i + 1]
        names = OPTION.findall(normalize(header))
        if not header.startswith(".B") or not names:
            continue
        body = []
        for follow in lines[i + 2 :]:
            if follow.startswith((".TP", ".SH")):
                break
            body.append(follow)
        for name in names:
            blocks[name] = blocks.get(name, "") + " " + " ".join(body)
    return blocks


def doc_section(doc_text, heading):
    start = doc_text.index(heading + "\n")
    level = heading.split(" ")[0] + " "
    rest = doc_text[start + len(heading) + 1 :]
    end = re.search(r"^" + re.escape(level), rest, re.M)
    return rest[: end.start()] if end else rest


def doc_rows(section):
    """(options of the first cell, whole row) of every table row of the section."""
    rows = []
    for line in section.splitlines():
        if not line.startswith("|") or re.match(r"^\|[-| ]+\|$", line):
            continue
        cells = line.strip("|").split("|")
        rows.append((set(OPTION.findall(cells[0])), line))
    return rows


def main():
    tool, man_path, doc_path, heading = sys.argv[1:5]
    name = tool.rsplit("/", 1)[-1]
    help_text = subprocess.run([tool, "--help"], capture_output=True, text=True, check=True).stdout
    man_text = open(man_path, encoding="utf-8").read()
    section = doc_section(open(doc_path, encoding="utf-8").read(), heading)
    doc_label = doc_path.rsplit("/", 1)[-1] + ' "' + heading + '"'
    problems = []

    helped = help_options(help_text)
    if len(helped) < 5:
        problems.append(f"{name}: too few options found in --help")
    blocks = help_blocks(help_text)
    mans = man_blocks(man_text)
    rows = doc_rows(section)
    # zelvo-ipc's README part is a table of commands: its options may stand in any row or
    # in the prose; the other tools' tables have a row per option.
    prose = name == "zelvo-ipc"
    in_tables = set().union(*(opts for opts, _ in rows)) if rows else set()

    for opt in sorted(helped):
        if opt not in mans and not re.search(r"(^|[^a-z-])" + re.escape(opt) + r"([^a-z-]|$)",
                                             normalize(man_text)):
            problems.append(f"{name}: {opt} is in --help but not in the man page")
        doc_named = opt in in_tables or (
            prose and re.search(re.escape(opt) + r"(?![a-z-])", section) is not None)
        if not doc_named and opt not in ("--help", "--version"):
            problems.append(f"{name}: {opt} is in --help but not in {doc_label}")

    for opt, text in sorted(blocks.items()):
        value = default_of(text)
        if value is None:
            continue
        man_text_of = mans.get(opt)
        if man_text_of is None or not says(man_text_of, value):
            problems.append(f"{name}: --help gives {opt} the default {value}; its man page entry "
                            f"does not say {value}: {normalize(man_text_of or '(no entry)').strip()[:160]}")
        row_texts = [row for opts, row in rows if opt in opts]
        if prose:
            row_texts += [row for _, row in rows if re.search(re.escape(opt) + r"(?![a-z-])", row)]
        if not any(says(row, value) for row in row_texts):
            problems.append(f"{name}: --help gives {opt} the default {value}; no row of "
                            f"{doc_label} naming {opt} says {value}")

    for opt in sorted(set(mans) - helped):
        problems.append(f"{name}: the man page has an entry for {opt}, which --help does not name")
    for opt in sorted(in_tables - helped):
        problems.append(f"{name}: {doc_label} names {opt}, which --help does not name")

    for line in problems:
        print(line, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
