"""The lint check for the coroutine statements g++ 12 miscompiles: it must
find each form the rule names, wherever it sits in a statement, and leave the
forms the rule allows alone, so that nobody learns to ignore it."""

import importlib.util
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-coroutines.py")
spec = importlib.util.spec_from_file_location("check_coroutines", SCRIPT)
check_coroutines = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_coroutines)


def findings(body):
    source = "Task<void> f() {\n" + body + "\n}\n"
    return [what for _, what in check_coroutines.File("t.cpp", source).check()]


LAMBDA = "lambda capturing by value in a statement with co_await"
BRACED = "braced initialiser in a statement with co_await"

FLAGGED = [
    # Aggregates and closures built in the statement, wherever they are.
    ("co_await run([s] { use(s); });", LAMBDA),
    ("co_await run([s = std::move(s)]() -> Task<void> { co_await use(s); }());", LAMBDA),
    ("co_await run([=] { use(s); });", LAMBDA),
    ("co_await run([&, s] { use(s); });", LAMBDA),
    ("co_await run([*this] { use(); });", LAMBDA),
    ("n += [t] { return t.get(); }() + co_await next();", LAMBDA),
    ("auto f = [t = co_await make()] { return t; };", LAMBDA),
    ("co_await take(Options{.name = name});", BRACED),
    ("co_await take({a, b});", BRACED),
    ("co_await take(Options{});", BRACED),
    ("Options o{co_await make(), 0};", BRACED),
    ("auto o = Options{co_await make(), 0};", BRACED),
    ("co_return Options{co_await make(), 4};", BRACED),
    # Awaits that run whatever the condition says.
    ("while (cancel && co_await r.changed()) {}", "co_await on the right of &&"),
    ("if (a || co_await b()) {}", "co_await on the right of ||"),
    ("m += f && co_await yes();", "co_await on the right of &&"),
    ("use(std::move(x) && co_await y());", "co_await on the right of &&"),
    ("x = c ? co_await a() : co_await b();", "co_await on the right of ?"),
    ("x = c ? a : co_await b();", "co_await on the right of ?"),
    ("std::string s = c ? co_await a() : std::string();", "co_await on the right of ?"),
    ("do { if (x) continue; } while (co_await next());", "co_await in a do-while condition"),
]

ALLOWED = [
    # Loop conditions themselves are compiled right, temporaries and all.
    "while (co_await set.join_next()) {}",
    "while (auto v = co_await q.pop()) { use(*v); }",
    "for (int i = 0; co_await next(); ++i) { if (i) continue; }",
    "if (co_await ready()) { go(); }",
    "if (!co_await ready()) co_return;",
    # Class temporaries built by constructors, and by-reference captures.
    "co_await take(std::string(40, 'x'));",
    "co_await take(Tracked(1));",
    "co_await run([&] { use(s); });",
    "co_await run([&s, this] { use(s); });",
    "auto [stopped, accepted] = co_await std::move(next_event);",
    "auto& [a, b] = co_await pair();",
    "auto&& r = co_await make();",
    "co_await (read_all(out) && read_all(err));",
    "auto outcome = co_await (collect(s) || expire(s, std::move(input)));",
    "co_await f(x[0], a < b);",
    # The value is named first, in its own statement.
    "auto f = [s] { use(s); };\nauto task = run(std::move(f));\nco_await std::move(task);",
    "Options o{.name = name};\nco_await take(std::move(o));",
    "if (a && b) co_await c();",
    "if (a && b) { co_await c(); }",
    "x = c ? a : b;\nco_await d();",
    "switch (k) {\n case 1: co_await a(); break;\n default: co_await b();\n}",
    "use(a && b, co_await c());",
    "for (auto& x : co_await items()) use(x);",
    # Lambdas are functions of their own: what they await is their business.
    "runtime.block_on([s]() -> Task<void> { co_await use(s); }());",
    "auto t = spawn([](int n) -> Task<Result<void>> { co_await sleep(n); co_return Options{}; }(3));",
    # Comments, strings and preprocessor lines are not code.
    '// co_await run([s] {});\nlog("co_await x ? a : b");',
    "#define CO_TRY(e) ({ auto&& r = (e); r; })\nint x = 1;",
]


class CheckCoroutinesTest(unittest.TestCase):
    def test_flags_each_form_the_rule_names(self):
        for body, what in FLAGGED:
            with self.subTest(body=body):
                self.assertEqual(findings(body), [what])

    def test_leaves_the_allowed_forms_alone(self):
        for body in ALLOWED:
            with self.subTest(body=body):
                self.assertEqual(findings(body), [])

    def test_reproducer_lines_are_left_alone(self):
        self.assertEqual(findings("co_await take(Options{});  // coroutine-rule: reproducer"), [])

    def test_reports_the_line_of_the_form(self):
        source = "Task<void> f() {\n  co_await a();\n  co_await take(\n      Options{});\n}\n"
        self.assertEqual(check_coroutines.File("t.cpp", source).check(), [(4, BRACED)])


if __name__ == "__main__":
    unittest.main()
