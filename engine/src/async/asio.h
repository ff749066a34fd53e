#pragma once

// The parts of Boost.Asio the engine builds on, under short names.
//
// Three rules for coroutine code here:
// - A coroutine starts when awaited, not when called: take parameters by
//   value, unless the caller owns the object for the whole await (a stream, a
//   reader), never a reference to what may be a temporary.
// - Every coroutine runs on a strand or a single-threaded context (spawn() and
//   Runtime::block_on see to it); the primitives rely on that.
// - g++ 12 mishandles temporaries inside a co_await expression: a capturing
//   lambda or a braced temporary created there may be destroyed twice, and
//   co_await in the branches of `c ? co_await a : co_await b` and in a loop
//   condition (`while (co_await next())`) is miscompiled.
//   Name such values (and the task they make) before the co_await.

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
