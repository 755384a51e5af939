#!/usr/bin/env python3
"""Writes the README's table of drovik-server's options from `drovik-server --help`.

The help text is the one source of the options: the manual page is made from it
by help2man, and the README's table from it by this script, between the markers
below. After an option is added or changed, run

    scripts/readme-options.py build/server/drovik-server

(or `cmake --build build --target readme_options`). With --check, nothing is
written: the script tells whether the README's table is the one --help gives,
and exits with 1 and the difference when it is not.
"""
import difflib
import pathlib
import re
import subprocess
import sys

BEGIN = "<!-- options: made from drovik-server --help by scripts/readme-options.py -->"
END = "<!-- options: end -->"


def options(help_text):
    """(head, description) of each option, the description unwrapped."""
    lines = help_text.splitlines()
    try:
        lines = lines[lines.index("Options:") + 1:]
    except ValueError:
        sys.exit("readme-options: no 'Options:' in the help text")
    found = []
    for line in lines:
        head = re.match(r"^  (-\S.*?)(?: {2,}(\S.*))?$", line)
        if head:
            found.append([head.group(1), head.group(2) or ""])
        elif line.strip() and found and line.startswith("   "):
            found[-1][1] = (found[-1][1] + " " + line.strip()).strip()
        elif line.strip():
            sys.exit("readme-options: a line of the help text that is no option: " + line)
    return found


def cell(text):
    return text.replace("|", "\\|").replace("<", "&lt;")


def table(help_text):
    rows = ["| option | what |", "|---|---|"]
    for head, description in options(help_text):
        # "-h, --help" and "--listen <ADDR>" as `-h`, `--help` and `--listen ADDR`
        names = [re.sub(r" <([^>]*)>$", r" \1", name) for name in head.split(", ")]
        rows.append("| " + ", ".join("`" + name + "`" for name in names) + " | " + cell(description) + " |")
    return rows


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    if len(args) not in (1, 2):
        sys.exit("usage: readme-options.py [--check] PATH/TO/drovik-server [README.md]")
    server = args[0]
    readme = pathlib.Path(args[1] if len(args) == 2 else pathlib.Path(__file__).resolve().parent.parent / "README.md")
    help_text = subprocess.run([server, "--help"], check=True, capture_output=True, text=True).stdout
    text = readme.read_text(encoding="utf-8")
    lines = text.split("\n")
    if lines.count(BEGIN) != 1 or lines.count(END) != 1 or lines.index(BEGIN) > lines.index(END):
        sys.exit(f"readme-options: {readme} needs one line\n  {BEGIN}\nand after it one line\n  {END}")
    begin, end = lines.index(BEGIN), lines.index(END)
    old, new = lines[begin + 1:end], table(help_text)
    if old == new:
        return 0
    if check:
        sys.stdout.writelines(difflib.unified_diff([l + "\n" for l in old], [l + "\n" for l in new],
                                                   "README.md", "drovik-server --help"))
        print(f"The README's options table is not what --help says: run\n  scripts/readme-options.py {server}")
        return 1
    readme.write_text("\n".join(lines[:begin + 1] + new + lines[end:]), encoding="utf-8")
    print(f"readme-options: {readme} updated")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
