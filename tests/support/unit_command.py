#!/usr/bin/python3
# How systemd (252, Debian 12) reads a service unit's ExecStart= and Environment= lines, so
# the stand-in manager starts what systemd would: "%" specifiers expanded over the whole
# value (only "%%" is known here), then the value split into words (whitespace between
# them; a single or double quote opens anywhere in a word and closes at its match; C-style
# escapes in and out of quotes; a lone ";" ends a command, "\;" is a literal ";"), then, in
# ExecStart= only, "$" variables substituted in every word ("$$" is "$", "${NAME}" the
# value as one word, a word "$NAME" the value split into words). The program is started
# from its path as written, before that substitution. systemd refuses a program path that
# holds a quote, a backslash or a control character.
#
# Run alone with a unit file it prints {"path", "argv", "env"} (or {"refused"}) as JSON.
import json
import sys

WHITESPACE = " \t\n\r"
ESCAPES = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v",
           "\\": "\\", '"': '"', "'": "'", "s": " "}
HEX = {"x": 2, "u": 4, "U": 8}


class Refused(Exception):
    pass


def specifiers(text):
    out, i = [], 0
    while i < len(text):
        if text[i] != "%":
            out.append(text[i])
            i += 1
        elif text[i + 1:i + 2] == "%":
            out.append("%")
            i += 2
        else:
            raise Refused("Failed to resolve unit specifiers in %r" % text)
    return "".join(out)


def unescape_at(text, i):
    """The character of the escape whose backslash stands before text[i], and where the
    text goes on; an unknown escape stays as written, as systemd does after its warning."""
    if i >= len(text):
        raise Refused("trailing backslash in %r" % text)
    c = text[i]
    if c in ESCAPES:
        return ESCAPES[c], i + 1
    if c in HEX:
        digits = text[i + 1:i + 1 + HEX[c]]
        if len(digits) == HEX[c] and all(d in "0123456789abcdefABCDEF" for d in digits):
            return chr(int(digits, 16)), i + 1 + HEX[c]
    if c in "0123" and len(text) >= i + 3 and all(d in "01234567" for d in text[i:i + 3]):
        return chr(int(text[i:i + 3], 8)), i + 3
    return "\\" + c, i + 1


def split(text, commands=False):
    """The words of `text`; with `commands`, a list of commands split at lone semicolons."""
    result, words, i, n = [], [], 0, len(text)
    while True:
        while i < n and text[i] in WHITESPACE:
            i += 1
        if i >= n:
            break
        ends = lambda k: k >= n or text[k] in WHITESPACE
        if commands and text[i] == ";" and ends(i + 1):
            result.append(words)
            words, i = [], i + 1
            continue
        if commands and text.startswith("\\;", i) and ends(i + 2):
            words.append(";")
            i += 2
            continue
        word, quote = [], None
        while i < n:
            c = text[i]
            if c == "\\":
                ch, i = unescape_at(text, i + 1)
                word.append(ch)
            elif quote:
                if c == quote:
                    quote = None
                else:
                    word.append(c)
                i += 1
            elif c in "'\"":
                quote = c
                i += 1
            elif c in WHITESPACE:
                break
            else:
                word.append(c)
                i += 1
        if quote:
            raise Refused("Unbalanced quoting in %r" % text)
        words.append("".join(word))
    result.append(words)
    return result if commands else result[0]


def substitute(word, env):
    out, i = [], 0
    while i < len(word):
        if word[i] != "$":
            out.append(word[i])
            i += 1
        elif word[i + 1:i + 2] == "$":
            out.append("$")
            i += 2
        elif word[i + 1:i + 2] == "{" and "}" in word[i + 2:]:
            end = word.index("}", i + 2)
            out.append(env.get(word[i + 2:end], ""))
            i = end + 1
        else:
            out.append("$")
            i += 1
    return "".join(out)


def substitute_argv(words, env):
    argv = []
    for word in words:
        if word.startswith("$") and word[1:2] not in ("{", "$"):
            value = env.get(word[1:])
            argv.extend(split(value) if value is not None else [])
        else:
            argv.append(substitute(word, env))
    return argv


def environment(value):
    env = {}
    for item in split(specifiers(value)):
        name, eq, val = item.partition("=")
        if not eq or not name:
            raise Refused("Invalid environment assignment %r" % item)
        env[name] = val
    return env


def exec_start(value, env):
    """(path to start, argv) of an ExecStart= value."""
    commands = [c for c in split(specifiers(value), commands=True) if c]
    if len(commands) != 1:
        raise Refused("a service that is not Type=oneshot runs exactly one command: %r" % value)
    words = commands[0]
    path = words[0]
    if not path.startswith("/"):
        raise Refused("the stand-in starts absolute paths only: %r" % path)
    if any(c in "'\"\\" or ord(c) < 32 or ord(c) == 127 for c in path):
        raise Refused("Executable name contains special characters: %s" % path)
    return path, substitute_argv(words, env)


def read_unit(text):
    """(path, argv, the unit's own environment) of a service unit file's text."""
    env, command = {}, None
    for line in text.splitlines():
        if line.startswith("Environment="):
            env.update(environment(line[len("Environment="):]))
        elif line.startswith("ExecStart="):
            command = line[len("ExecStart="):]
    if command is None:
        raise Refused("no ExecStart=")
    path, argv = exec_start(command, env)
    return path, argv, env


if __name__ == "__main__":
    try:
        path, argv, env = read_unit(open(sys.argv[1], encoding="utf-8").read())
        print(json.dumps({"path": path, "argv": argv, "env": env}))
    except Refused as e:
        print(json.dumps({"refused": str(e)}))
