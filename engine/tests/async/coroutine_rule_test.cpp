// The coroutine rule of async/asio.h, held against the compiler. The enabled
// tests are the forms the rule allows, the tree's own among them; they run in
// the checked build and again optimised (coroutine_rule_tests_optimised). The
// DISABLED_ tests are the forms the rule forbids, kept as reproducers: each
// states the right behaviour, and on g++ 12.2 each fails, by a double free or
// use after free under AddressSanitizer (a crash or garbage without it), or
// by awaiting what it must not. Run one with
//   coroutine_rule_tests --gtest_also_run_disabled_tests --gtest_filter='*NAME'
// on a new compiler to see whether the rule can be relaxed.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "async/timeout.h"
#include "async/watch.h"

namespace zandro::async {
namespace {

using namespace std::chrono_literals;

// Owns heap memory, so that a second destruction is a double free, and counts
// the live ones, so that a lost or extra destruction shows without a sanitizer.
struct Tracked {
  static inline int live = 0;
  std::unique_ptr<int> value;
  explicit Tracked(int v) : value(std::make_unique<int>(v)) { ++live; }
  Tracked(const Tracked& other) : value(std::make_unique<int>(*other.value)) { ++live; }
  Tracked(Tracked&& other) noexcept : value(std::move(other.value)) { ++live; }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { --live; }
  int get() const { return value ? *value : -1; }
};

// An aggregate with a member that has a destructor: what the rule is about.
struct Pair {
  Tracked tracked;
  int extra = 0;
};

// Every wait suspends, as a real one does, so that the temporaries of the
// statement have to live in the coroutine frame across it.
Task<void> suspend() {
  co_await asio::post(co_await asio::this_coro::executor, use_task);
}

Task<int> value_of(Tracked t) {
  co_await suspend();
  co_return t.get();
}

Task<int> value_of_pair(Pair p) {
  co_await suspend();
  co_return p.tracked.get() + p.extra;
}

template <class F>
Task<int> call(F f) {
  co_await suspend();
  co_return f();
}

Task<Tracked> make_tracked(int v) {
  co_await suspend();
  co_return Tracked(v);
}

// Counts its awaits; yields true `left` times, then false.
struct Source {
  int left = 0;
  int awaits = 0;
  Task<bool> next() {
    ++awaits;
    co_await suspend();
    co_return left-- > 0;
  }
  Task<std::optional<Tracked>> next_value() {
    ++awaits;
    co_await suspend();
    if (left-- > 0) co_return Tracked(left);
    co_return std::nullopt;
  }
};

class CoroutineRuleTest : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::live = 0; }
  void TearDown() override { EXPECT_EQ(Tracked::live, 0) << "a Tracked was destroyed twice or never"; }
  template <class T>
  T run(Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  Runtime runtime;
};

// ---- Allowed ------------------------------------------------------------------

TEST_F(CoroutineRuleTest, AwaitInLoopConditionRunsOncePerPass) {
  run([]() -> Task<void> {
    Source s{4};
    int passes = 0;
    while (co_await s.next()) ++passes;
    EXPECT_EQ(passes, 4);
    EXPECT_EQ(s.awaits, 5);

    s = Source{4};
    passes = 0;
    // The condition's value is a temporary with a destructor.
    while (co_await s.next_value()) ++passes;
    EXPECT_EQ(passes, 4);

    s = Source{4};
    passes = 0;
    while (auto v = co_await s.next_value()) passes += v->get() >= 0;
    EXPECT_EQ(passes, 4);

    s = Source{6};
    passes = 0;
    for (int i = 0; co_await s.next(); ++i) {
      if (i % 2) continue;
      ++passes;
    }
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(s.awaits, 7);

    s = Source{6};
    passes = 0;
    while (co_await s.next()) {
      if (++passes == 2) break;
    }
    EXPECT_EQ(s.awaits, 2);
  }());
}

TEST_F(CoroutineRuleTest, FailureInLoopConditionUnwindsOnce) {
  run([]() -> Task<void> {
    struct Failing {
      int left;
      Task<std::optional<Tracked>> next(Tracked t) {
        co_await suspend();
        if (left-- == 0) throw std::runtime_error(std::string(100, 'e'));
        co_return std::move(t);
      }
    } source{3};
    int passes = 0;
    try {
      while (co_await source.next(Tracked(passes))) ++passes;
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(passes, 3);
  }());
}

// The shapes of the service's shutdown and of the foreground status printer.
TEST_F(CoroutineRuleTest, TaskSetAndWatchLoopsSeeEveryEnd) {
  run([]() -> Task<void> {
    TaskSet set(Runtime::current().worker_executor());
    for (int i = 0; i < 20; ++i) {
      set.spawn([](int n) -> Task<Result<void>> {
        co_await sleep_for(std::chrono::microseconds(n * 37 % 300));
        if (n % 3 == 0) co_return Error("task " + std::to_string(n) + std::string(100, 'x'));
        co_return success();
      }(i));
    }
    int ended = 0;
    while (co_await set.join_next()) ++ended;
    EXPECT_EQ(ended, 20);

    std::optional<WatchSender<std::string>> sender(std::in_place, "start");
    auto receiver = sender->subscribe();
    sender->send(std::string(50, 'a'));
    sender.reset();
    std::string last;
    while (co_await receiver.changed()) last = receiver.borrow_and_update();
    EXPECT_EQ(last, std::string(50, 'a'));
  }());
}

TEST_F(CoroutineRuleTest, ClassTemporariesInAwaitStatementLiveThroughIt) {
  int total = run([]() -> Task<int> {
    Tracked held(1);
    int sum = 0;
    sum += co_await value_of(Tracked(1));
    sum += co_await call([&held] { return held.get(); });
    sum += (co_await make_tracked(1)).get();
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = co_await (value_of(Tracked(1)) && value_of(Tracked(0)));
    sum += a + b;
    co_return sum;
  }());
  EXPECT_EQ(total, 4);
}

// What the rule asks for instead: the aggregate, the lambda, the condition's
// await, each in a statement of its own.
TEST_F(CoroutineRuleTest, NamedBeforeTheAwaitEachRunsOnce) {
  int total = run([]() -> Task<int> {
    Tracked held(1);
    int sum = 0;
    Pair pair{Tracked(1), 1};
    sum += co_await value_of_pair(std::move(pair));
    auto read = [held] { return held.get(); };
    auto reading = call(std::move(read));
    sum += co_await std::move(reading);

    Source s{1};
    bool wanted = false;
    bool more = false;
    if (wanted) more = co_await s.next();
    EXPECT_EQ(s.awaits, 0);
    EXPECT_FALSE(more);
    co_return sum;
  }());
  EXPECT_EQ(total, 3);
}

// ---- Forbidden: reproducers of the miscompilation -----------------------------

TEST_F(CoroutineRuleTest, DISABLED_AggregateBuiltInAwaitStatement) {
  int total = run([]() -> Task<int> {
    int sum = co_await value_of_pair(Pair{Tracked(1), 1});  // coroutine-rule: reproducer
    sum += co_await value_of_pair({Tracked(1), 0});         // coroutine-rule: reproducer
    Pair named{co_await make_tracked(1), 0};                // coroutine-rule: reproducer
    co_return sum + named.tracked.get();
  }());
  EXPECT_EQ(total, 4);
}

TEST_F(CoroutineRuleTest, DISABLED_LambdaCapturingByValueInAwaitStatement) {
  int total = run([]() -> Task<int> {
    Tracked held(1);
    int sum = co_await call([held] { return held.get(); });  // coroutine-rule: reproducer
    // Not even the await's operand: anywhere in the statement.
    sum += [held] { return held.get(); }() + co_await value_of(Tracked(0));  // coroutine-rule: reproducer
    co_return sum;
  }());
  EXPECT_EQ(total, 2);
}

TEST_F(CoroutineRuleTest, DISABLED_AwaitOnTheRightOfAndOrConditional) {
  run([]() -> Task<void> {
    Source s{5};
    bool wanted = false;
    int passes = 0;
    while (wanted && co_await s.next()) ++passes;    // coroutine-rule: reproducer
    passes += wanted && co_await s.next();           // coroutine-rule: reproducer
    passes += 1 + (wanted ? co_await s.next() : 0);  // coroutine-rule: reproducer
    EXPECT_EQ(s.awaits, 0);
    EXPECT_EQ(passes, 1);
  }());
}

TEST_F(CoroutineRuleTest, DISABLED_AwaitInConditionalWithClassResult) {
  int total = run([]() -> Task<int> {
    bool wanted = true;
    Tracked chosen = wanted ? co_await make_tracked(1) : co_await make_tracked(0);  // coroutine-rule: reproducer
    co_return chosen.get();
  }());
  EXPECT_EQ(total, 1);
}

TEST_F(CoroutineRuleTest, DISABLED_ContinueInDoWhileWithAwaitedCondition) {
  run([]() -> Task<void> {
    Source s{3};
    int passes = 0;
    do {
      if (++passes % 2 == 0) continue;
    } while (co_await s.next());  // coroutine-rule: reproducer
    EXPECT_EQ(passes, 4);
  }());
}

}  // namespace
}  // namespace zandro::async
