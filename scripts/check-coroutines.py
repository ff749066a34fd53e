#!/usr/bin/env python3
"""Finds the statements g++ 12 miscompiles in coroutines (see engine/src/async/asio.h).

Usage: check-coroutines.py FILE...

A statement that holds a co_await must not also
  - create a lambda that captures by value, or any braced initialiser
    (an aggregate built there has its members destroyed twice);
  - hold the co_await in a branch of ?: or to the right of && or ||
    (it runs whether or not the branch is taken).
And a do-while loop must not await in its condition (continue skips it).

The check reads tokens, not types: it cannot tell an aggregate from a class
with a constructor, so every braced initialiser counts. A line that ends with
the comment `// coroutine-rule: reproducer` is left alone: the tests that show
the miscompilation need the forbidden forms. Prints one line per finding,
FILE:LINE: what; exits 1 when there is any.
"""

import re
import sys

TOKEN = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<word>[A-Za-z_]\w*)
  | (?P<punct>::|->\*?|&&|\|\||<<=?|>>=?|[-+*/%&|^!=<>]=|\+\+|--|\.\.\.|.)
    """,
    re.VERBOSE | re.DOTALL,
)

CONDITION_KEYWORDS = {"if", "while", "for", "switch", "catch"}
BLOCK_KEYWORDS = {"else", "do", "try", "const", "noexcept", "override", "final", "mutable", "constexpr"}
TYPE_KEYWORDS = {"struct", "class", "union", "enum", "namespace"}
OPENING = {"(": ")", "[": "]", "{": "}"}


class Token:
    __slots__ = ("text", "line", "kind")

    def __init__(self, text, line, kind):
        self.text = text
        self.line = line
        self.kind = kind


def tokenize(source):
    """Tokens outside comments and preprocessor lines, with their line numbers."""
    # Preprocessor directives, continuation lines included, become blank lines.
    lines = source.split("\n")
    in_directive = False
    for i, line in enumerate(lines):
        if in_directive or line.lstrip().startswith("#"):
            in_directive = line.endswith("\\")
            lines[i] = ""
    source = "\n".join(lines)
    tokens = []
    line = 1
    for m in TOKEN.finditer(source):
        kind = m.lastgroup
        text = m.group()
        if kind not in ("space", "comment"):
            if kind in ("raw", "string", "char"):
                kind = "literal"
            tokens.append(Token(text, line, kind))
        line += text.count("\n")
    return tokens


def match_brackets(tokens):
    match = {}
    stack = []
    for i, t in enumerate(tokens):
        if t.text in OPENING:
            stack.append(i)
        elif t.text in (")", "]", "}"):
            # Unbalanced text (a macro's half of a block) is left unmatched.
            while stack and OPENING[tokens[stack[-1]].text] != t.text:
                stack.pop()
            if stack:
                j = stack.pop()
                match[i] = j
                match[j] = i
    return match


REPRODUCER = "// coroutine-rule: reproducer"


class File:
    def __init__(self, path, source):
        self.path = path
        self.reproducers = {n for n, line in enumerate(source.split("\n"), 1) if line.rstrip().endswith(REPRODUCER)}
        self.tokens = tokenize(source)
        self.match = match_brackets(self.tokens)
        self.brace_kind = {}  # index of "{" -> "block", "lambda" or "init"
        self.lambda_of_body = {}  # index of a lambda body's "{" -> its "["
        self.lambda_intros = set()
        for i, t in enumerate(self.tokens):
            if t.text == "[" and self.is_lambda_intro(i):
                self.lambda_intros.add(i)
        for i, t in enumerate(self.tokens):
            if t.text == "{":
                self.brace_kind[i] = self.classify_brace(i)

    def text(self, i):
        return self.tokens[i].text if 0 <= i < len(self.tokens) else ""

    def is_lambda_intro(self, i):
        if self.text(i + 1) == "[" or self.text(i - 1) == "[":
            return False  # an attribute
        before = self.tokens[i - 1] if i > 0 else None
        if before is None:
            return True
        if before.kind in ("word", "number", "literal"):
            return before.text in ("return", "co_return", "co_await", "co_yield", "case")
        if before.text in ("&", "&&") and self.text(i - 2) in ("auto", "const"):
            return False  # a structured binding
        return before.text not in (")", "]", ">")

    def lambda_for_body(self, i):
        """The "[" of the lambda whose body opens at token i, if it is one."""
        j = i - 1
        # Specifiers and a trailing return type between the parameters and the body.
        while j >= 0 and self.text(j) not in (")", "]", ";", "{", "}", "(", "="):
            j -= 1
        if self.text(j) == ")" and j in self.match:
            j = self.match[j] - 1
        if self.text(j) == "]" and j in self.match and self.match[j] in self.lambda_intros:
            return self.match[j]
        return None

    def classify_brace(self, i):
        intro = self.lambda_for_body(i)
        if intro is not None:
            self.lambda_of_body[i] = intro
            return "lambda"
        before = self.text(i - 1)
        if before in (")", ";", "}", ":", "") or before in BLOCK_KEYWORDS:
            return "block"
        if before == "{":
            return self.brace_kind.get(i - 1, "block")
        # A class, enum or namespace body, or a function's after its trailing
        # return type.
        j = i - 1
        while j >= 0 and self.text(j) not in (";", "{", "}", "(", "=", ","):
            if self.text(j) in TYPE_KEYWORDS or self.text(j) == "->":
                return "block"
            j -= 1
        return "init"

    def statement(self, i):
        """The token range [first, last] of the full expression around token i,
        and the condition keyword's index when it is a statement's condition."""
        j = i - 1
        first = 0
        keyword = None
        while j >= 0:
            t = self.text(j)
            if t in (")", "]", "}"):
                opening = self.match.get(j)
                if opening is None:
                    first = j + 1
                    break
                if t == ")" and self.text(opening - 1) in CONDITION_KEYWORDS | {"constexpr"}:
                    first = j + 1  # the condition of the statement i is the body of
                    break
                if t == "}" and self.brace_kind.get(opening) == "block":
                    first = j + 1
                    break
                j = opening - 1
                continue
            if t in ("(", "["):
                if t == "(" and self.text(j - 1) in CONDITION_KEYWORDS:
                    first = j + 1
                    keyword = j - 1
                    break
                j -= 1
                continue
            if t == "{":
                if self.brace_kind.get(j) != "init":
                    first = j + 1
                    break
                j -= 1
                continue
            if t == ";" or t in ("else", "do", "try"):
                first = j + 1
                break
            if t == ":" and not self.ternary_colon(j):
                first = j + 1
                break
            j -= 1
        k = i + 1
        last = len(self.tokens) - 1
        while k < len(self.tokens):
            t = self.text(k)
            if t in OPENING:
                closing = self.match.get(k)
                if closing is None:
                    last = k - 1
                    break
                k = closing + 1
                continue
            if t in (")", "]", "}", ";"):
                last = k - 1
                break
            k += 1
        return first, last, keyword

    def ternary_colon(self, j):
        """Whether the ":" at j ends the middle operand of a ?: (not a label,
        a case, a range-for or a constructor's initialisers)."""
        depth = 0
        k = j - 1
        while k >= 0:
            t = self.text(k)
            if t in (")", "]", "}"):
                k = self.match.get(k, k) - 1
                continue
            if t in ("(", "[", "{", ";") or t in ("case", "default"):
                return False
            if t == "?":
                if depth == 0:
                    return True
                depth -= 1
            elif t == ":":
                depth += 1
            k -= 1
        return False

    def logical_and(self, k):
        """Whether "&&" at k is the operator, not an rvalue reference."""
        before, after = self.tokens[k - 1], self.text(k + 1)
        if before.text in ("auto", "const", ">", "(", ","):
            return False
        if self.tokens[k + 1].kind == "word" and self.text(k + 2) in ("=", "{", ":", ";", ")", ","):
            return before.kind != "word" or before.text in ("return", "co_return")
        return after not in (">", ")", ",", "...")

    def conditional_operator(self, first, i):
        """The ?:, && or || whose right-hand operand holds the co_await at i."""
        k = i - 1
        sibling = False  # in an earlier argument of the call around i
        while k >= first:
            t = self.text(k)
            if t in (")", "]", "}") and k in self.match:
                k = self.match[k] - 1
                continue
            if t in OPENING:
                sibling = False
            elif t == ",":
                sibling = True
            elif not sibling and (t == "?" or t == "||" or (t == "&&" and self.logical_and(k))):
                return t
            k -= 1
        return None

    def check(self):
        findings = set()
        for i, t in enumerate(self.tokens):
            if t.text != "co_await":
                continue
            first, last, keyword = self.statement(i)
            operator = self.conditional_operator(first, i)
            if operator:
                findings.add((t.line, f"co_await on the right of {operator}"))
            if keyword is not None and self.text(keyword) == "while" and self.text(keyword - 1) == "}":
                opening = self.match.get(keyword - 1)
                if opening is not None and self.text(opening - 1) == "do":
                    findings.add((t.line, "co_await in a do-while condition"))
            k = first
            while k <= last:
                tk = self.text(k)
                if tk == "{" and self.brace_kind.get(k) == "lambda":
                    k = self.match.get(k, k) + 1  # another function's body
                    continue
                if tk == "{" and self.brace_kind.get(k) == "init":
                    findings.add((self.tokens[k].line, "braced initialiser in a statement with co_await"))
                if tk == "[" and k in self.lambda_intros and self.captures_by_value(k):
                    findings.add((self.tokens[k].line, "lambda capturing by value in a statement with co_await"))
                k += 1
        return sorted(f for f in findings if f[0] not in self.reproducers)

    def captures_by_value(self, k):
        end = self.match.get(k)
        if end is None or end == k + 1:
            return False
        capture = []
        captures = []
        for j in range(k + 1, end):
            if self.text(j) == "," and not capture_depth(self, k + 1, j):
                captures.append(capture)
                capture = []
            else:
                capture.append(self.text(j))
        captures.append(capture)
        return any(c and c[0] != "&" and c != ["this"] for c in captures)


def capture_depth(f, start, j):
    depth = 0
    for m in range(start, j):
        if f.text(m) in OPENING:
            depth += 1
        elif f.text(m) in (")", "]", "}"):
            depth -= 1
    return depth


def main(paths):
    found = 0
    for path in paths:
        with open(path, encoding="utf-8") as source:
            f = File(path, source.read())
        for line, what in f.check():
            print(f"{path}:{line}: {what}")
            found += 1
    if found:
        print(f"{found} statement(s) that g++ 12 miscompiles; see engine/src/async/asio.h", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
