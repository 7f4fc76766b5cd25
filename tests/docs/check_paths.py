#!/usr/bin/env python3
"""Every repository path the documents cite exists.

Reads README.md, ARCHITECTURE.md, CONTRIBUTING.md and docs/*.md. A path is
a word that starts with one of the tree's folders (src/, tests/, scripts/,
docs/, tools/, bench/, packaging/), in inline code (`...`, from the source
root) or as a link target ([..](...), from the document's own folder).
Code blocks are commands and drawings, not citations, and are passed over;
so are words with a placeholder (<name>, $VAR, {x}). A word with * must
match at least one file. Prints file:line: path for each one missing and
fails when there is one.

Usage: check_paths.py <source dir>
"""

import glob
import os
import re
import sys

FOLDERS = ("src/", "tests/", "scripts/", "docs/", "tools/", "bench/", "packaging/")
CODE = re.compile(r"`([^`]+)`")
LINK = re.compile(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def documents(root):
    names = ["README.md", "ARCHITECTURE.md", "CONTRIBUTING.md"]
    names += sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
    return [n for n in names if os.path.isfile(os.path.join(root, n))]


def clean(word):
    """The path in a word: without an anchor, a :line or :name suffix, or punctuation after it."""
    word = word.split("#", 1)[0]
    word = re.sub(r":.*$", "", word)
    return word.rstrip(".,;)")


def exists(root, path):
    full = os.path.join(root, path)
    if "*" in path or "?" in path:
        return bool(glob.glob(full))
    return os.path.exists(full)


def cited(text):
    """(line number, path, from the document's folder) for each citation."""
    fenced = False
    for n, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith(("```", "~~~")):
            fenced = not fenced
            continue
        if fenced:
            continue
        for span in CODE.findall(line):
            for word in span.split():
                if word.startswith(FOLDERS):
                    yield n, word, False
        for target in LINK.findall(line):
            if "://" not in target and not target.startswith(("#", "mailto:")):
                yield n, target, True


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_paths.py <source dir>")
    root = sys.argv[1]
    missing = 0
    checked = 0
    for doc in documents(root):
        with open(os.path.join(root, doc), encoding="utf-8") as f:
            text = f.read()
        for n, word, relative in cited(text):
            if re.search(r"[<>${}]", word):
                continue
            path = clean(word)
            if relative:
                path = os.path.normpath(os.path.join(os.path.dirname(doc), path))
            elif not path.startswith(FOLDERS):
                continue
            checked += 1
            if not exists(root, path):
                print(f"{doc}:{n}: {path} does not exist")
                missing += 1
    if missing:
        sys.exit(1)
    print(f"docs: all {checked} cited paths exist")


if __name__ == "__main__":
    main()
