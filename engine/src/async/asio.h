#pragma once

// The parts of Boost.Asio the engine builds on, under short names.
//
// Three rules for coroutine code here:
// - A coroutine starts when awaited, not when called: take parameters by
//   value, unless the caller owns the object for the whole await (a stream, a
//   reader), never a reference to what may be a temporary.
// - Every coroutine runs on a strand or a single-threaded context (spawn() and
//   Runtime::block_on see to it); the primitives rely on that.
// - g++ 12 (12.2, at every optimisation level) miscompiles a statement that
//   holds a co_await when it also
//   * builds an aggregate with a member that has a destructor (by braces,
//     parentheses or designators), or a lambda that captures such a value by
//     value, anywhere in the statement, a temporary or a named variable: the
//     members are destroyed twice;
//   * holds the co_await in a branch of ?: or to the right of && or ||: it
//     may run though its branch is not taken, and a class-type result of ?:
//     is used after it is destroyed.
//   And `continue` in a do-while loop whose condition awaits skips the
//   condition. Build such values, and decide such conditions, in statements
//   of their own before the co_await. What it compiles right: co_await in a
//   while, for or if condition without && or || (`while (co_await next())`),
//   and temporaries made by constructors (tasks, strings, results).
//   Reproducers: engine/tests/async/coroutine_rule_test.cpp; `./dev lint`
//   finds these statements (scripts/check-coroutines.py).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.h"

namespace zandro {

namespace asio = boost::asio;
using boost::system::error_code;

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

inline constexpr auto use_task = asio::use_awaitable;

}  // namespace zandro

namespace zandro {

// An Asio error as an engine error; operating-system errors keep their code.
Error to_error(const error_code& ec);

}  // namespace zandro
