#!/usr/bin/env python3
"""Derives a program's --help text and its bash completion from its manual page source.

The page (scdoc markup) is the one text; --help is its short form: the synopsis, the one-line
description, and each command and option with the first sentence of what the page says of it.

    man_text.py help PAGE.scd OUT.h SYMBOL     a C++ header: inline constexpr string_view SYMBOL
    man_text.py completion PAGE.scd OUT        a bash completion script for the program
"""
import re
import sys
import textwrap

LISTED_SECTIONS = ("COMMANDS", "OPTIONS")


def plain(text):
    """The text without scdoc's bold and underline markup, escapes resolved."""
    text = re.sub(r"(?<!\\)\*(.+?)(?<!\\)\*", r"\1", text)
    text = re.sub(r"(?<![\w\\])_(.+?)(?<!\\)_(?!\w)", r"\1", text)
    return text.replace("\\*", "*").replace("\\_", "_").replace("\\\\", "\\")


def sections(source):
    """Maps each '# TITLE' to its lines, in order; the first line (the page's title) is skipped."""
    found, current = {}, None
    for line in source.splitlines()[1:]:
        if line.startswith("# "):
            current = line[2:].strip()
            found[current] = []
        elif current is not None:
            found[current].append(line)
    return found


def entries(lines):
    """(term, first paragraph of its body) for each unindented line followed by indented ones."""
    result, term, body, done = [], None, [], False
    for line in lines + [""]:
        if line and not line[0].isspace():
            if term is not None:
                result.append((term, " ".join(body)))
            term, body, done = line.strip(), [], False
        elif term is not None and not done:
            if line.strip():
                body.append(line.strip())
            elif body:
                done = True
    if term is not None:
        result.append((term, " ".join(body)))
    return result


def first_sentence(text):
    match = re.match(r"(.+?\.)(\s|$)", text)
    return (match.group(1) if match else text).rstrip(".") + "."


def help_text(source):
    parts = sections(source)
    usage = [plain(l.strip()) for l in parts.get("SYNOPSIS", []) if l.strip()]
    out = ["usage: " + usage[0]] + ["       " + u for u in usage[1:]]
    name_line = " ".join(l.strip() for l in parts.get("NAME", []) if l.strip())
    summary = plain(name_line.split(" - ", 1)[-1])
    out += ["", summary[:1].upper() + summary[1:] + "."]
    for title in LISTED_SECTIONS:
        items = entries(parts.get(title, []))
        if not items:
            continue
        out += ["", title.lower() + ":"]
        for term, body in items:
            out.append("  " + plain(term))
            if body:
                out += textwrap.wrap(plain(first_sentence(body)), 96, initial_indent="      ",
                                     subsequent_indent="      ")
    out += ["", "See the manual page for more."]
    return "\n".join(out) + "\n"


def words(source):
    """Command names and every --option the page lists, for completion."""
    parts = sections(source)
    commands, options = [], []
    for term, _ in entries(parts.get("COMMANDS", [])):
        commands.append(plain(term).split()[0])
    for line in parts.get("SYNOPSIS", []) + [t for t, _ in entries(parts.get("OPTIONS", []))] + \
            [t for t, _ in entries(parts.get("COMMANDS", []))]:
        options += re.findall(r"--[a-z][a-z0-9-]*", plain(line))
    return list(dict.fromkeys(commands)), list(dict.fromkeys(options + ["--help", "--version"]))


def completion(source, program):
    commands, options = words(source)
    function = "_" + re.sub(r"\W", "_", program)
    return f"""# bash completion for {program}, made from its manual page
{function}() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} words="{' '.join(options)}"
    if [[ $cur != -* ]]; then
        local i
        for ((i = 1; i < COMP_CWORD; i++)); do
            [[ ${{COMP_WORDS[i]}} == -* ]] || break
        done
        # The command first; then the options, and files for the operands.
        if [[ -n "{' '.join(commands)}" ]] && ((i == COMP_CWORD)); then
            words="{' '.join(commands)}"
        else
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
        fi
    fi
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}}
complete -F {function} {program}
"""


def main(argv):
    mode, page = argv[1], argv[2]
    with open(page, encoding="utf-8") as f:
        source = f.read()
    program = source.splitlines()[0].split("(")[0]
    if mode == "help":
        out, symbol = argv[3], argv[4]
        text = help_text(source)
        assert ")help\"" not in text
        body = f"""// Made from the manual page {page.rsplit('/', 1)[-1]} at build time; edit the page.
#pragma once

#include <string_view>

namespace orra::help {{

inline constexpr std::string_view {symbol} = R"help({text})help";

}}  // namespace orra::help
"""
    elif mode == "completion":
        out, body = argv[3], completion(source, program)
    else:
        sys.exit(f"man_text.py: unknown mode {mode}")
    with open(out, "w", encoding="utf-8") as f:
        f.write(body)


if __name__ == "__main__":
    main(sys.argv)
