#!/usr/bin/env python3
"""Checks that the component's sources build on both platforms as they stand.

The component (src/ less src/platform) reaches the operating system only through the
platform layer, whose place the Windows SDK takes on Windows; so it includes no POSIX header
and calls no POSIX function. And it spells wide text with the platform's macro and alias
(WIDE("..."), WIDE('x'), WCHAR, WString, WStringView), because WCHAR is char16_t here and
wchar_t there.

Usage: check_component_sources.py SOURCE_DIR    (exit status 1 and one line per finding)
"""
import os
import re
import sys

POSIX_HEADERS = re.compile(
    r"#\s*include\s*<(unistd|fcntl|dlfcn|dirent|pthread|poll|spawn|signal|sched|semaphore|"
    r"syslog|termios|pwd|grp|netdb|strings|sys/[a-z_/]+|arpa/[a-z_]+|netinet/[a-z_]+)\.h>")
POSIX_CALLS = re.compile(
    r"(?<![\w.>])(open|close|read|write|pread|pwrite|lseek|fsync|unlink|rmdir|mkdir|stat|lstat|"
    r"fstat|opendir|readdir|closedir|fork|vfork|execve|execvp|posix_spawnp?|waitpid|kill|pipe2?|"
    r"dup2?|fcntl|ioctl|mmap|munmap|dlopen|dlsym|dlclose|getpid|getuid|geteuid|sysconf|usleep|"
    r"nanosleep|clock_gettime|socket|connect|bind|listen|accept|poll|select|readlink|realpath|"
    r"pthread_[a-z_]+)\s*\(")
# Literals with their prefixes, scanned from the left so that a quote inside one ("%u")
# is never taken for the start of another.
LITERALS = re.compile(r"(?<![\w])(u8|u|U|L)?(\"(?:[^\"\\\n]|\\.)*\"|'(?:[^'\\\n]|\\.)*')")
WIDE_TYPES = re.compile(r"\bchar16_t\b|\bstd::u16string")


def StripComment(line):
    """The line without a // comment that is not inside a literal."""
    kept = LITERALS.sub(lambda m: "@" * len(m.group(0)), line)
    at = kept.find("//")
    return line if at < 0 else line[:at]


def IsCall(code, match):
    """False for a declaration that merely has such a name ("Json::String write(...)",
    "WinHttpHandleCloser connect(this)"): a name after a type is not a call."""
    before = code[:match.start()].rstrip()
    if before.endswith("::"):
        # ::close() is the C library's; Class::read() and std::remove() are not.
        return not re.search(r"\w$", before[:-2])
    word = re.search(r"(\w+)$", before)
    return word is None or word.group(1) in ("return", "else", "do")


def main():
    source = sys.argv[1]
    findings = []
    top = os.path.join(source, "src")
    for folder, dirs, files in os.walk(top):
        if os.path.relpath(folder, top).split(os.sep)[0] == "platform":
            continue
        for name in sorted(files):
            if not name.endswith((".cc", ".h")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    code = StripComment(line)
                    where = "%s:%d" % (os.path.relpath(path, source), number)
                    if POSIX_HEADERS.search(code):
                        findings.append("%s: a POSIX header: %s" % (where, code.strip()))
                    elif any(IsCall(code, match) for match in POSIX_CALLS.finditer(code)):
                        findings.append("%s: a POSIX call: %s" % (where, code.strip()))
                    prefixes = [m.group(1) for m in LITERALS.finditer(code)]
                    if "u" in prefixes or WIDE_TYPES.search(LITERALS.sub('""', code)):
                        findings.append("%s: wide text spelt for Linux only: %s"
                                        % (where, code.strip()))
    for finding in findings:
        print(finding)
    print("%d findings" % len(findings))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
