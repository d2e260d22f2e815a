#!/usr/bin/env python3
"""The texts the Windows program ships, made from the project's own (CRLF line ends):

  windows_texts.py example IN OUT   the example settings with Windows' places and commands
  windows_texts.py readme IN OUT    the README with its Windows section first

Each change is anchored on a text of IN; a missing anchor fails the build, so that a changed
original is looked at again rather than shipped half Linux."""
import re
import sys


def replace(text, old, new):
    if old not in text:
        sys.exit(f"windows_texts.py: {old.splitlines()[0]!r} not found")
    return text.replace(old, new, 1)


def example(text):
    header = text[: text.index("\n;\n") + 1]
    text = replace(
        text,
        header,
        """; Settings of actualiza_hcs on Windows. Copy to actualiza_hcs.ini in %LOCALAPPDATA% of the
; user who runs the program (C:\\Users\\USER\\AppData\\Local\\actualiza_hcs.ini). The program's
; folder is looked at first, but every user may read it. The file holds passwords: it is
; refused unless it belongs to that user (or SYSTEM or the Administrators), no other account
; may read it, change it, change its access list or owner, or delete it, and no other account
; may add or replace files in its folder. Make it private with:
;   icacls "%LOCALAPPDATA%\\actualiza_hcs.ini" /inheritance:r /grant:r "%USERNAME%:F"
""",
    )
    text = replace(
        text,
        "ca_file = /etc/ssl/certs/hospital-ca.pem",
        "; Keep it where only administrators may write, e.g. C:\\ProgramData\\actualiza_hcs.\n"
        "ca_file = C:\\ProgramData\\actualiza_hcs\\hospital-ca.pem",
    )
    start = text.index("; ODBC driver name registered")
    end = text.index("\n", text.index(";driver = ", start)) + 1
    text = replace(
        text,
        text[start:end],
        """; ODBC driver registered in Windows: SQL Server (the one every Windows has), or Microsoft's
; ODBC Driver 17 for SQL Server or ODBC Driver 18 for SQL Server when installed, which speak
; today's TLS; name it here then.
;driver = SQL Server
""",
    )
    text = replace(
        text,
        "(kept in $XDG_STATE_HOME/actualiza_hcs, on Windows\n; %LOCALAPPDATA%\\actualiza_hcs)",
        "(kept in\n; %LOCALAPPDATA%\\actualiza_hcs)",
    )
    return text


def readme(text):
    match = re.search(r"^## Running it on Windows\n.*?(?=^## )", text, re.M | re.S)
    if not match:
        sys.exit("windows_texts.py: no section 'Running it on Windows' in the README")
    section = match.group(0)
    text = text[: match.start()] + text[match.end():]
    first = re.search(r"^## ", text, re.M)
    return text[: first.start()] + section + text[first.start():]


def main():
    kind, source, target = sys.argv[1:]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    text = {"example": example, "readme": readme}[kind](text)
    with open(target, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(text)


main()
