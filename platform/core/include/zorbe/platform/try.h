// Passing an error up from a std::expected in one line.
//
//   ZORBE_CO_TRY(answer, co_await get_file(request));   // in a coroutine
//   use(answer->inline_data());
//
//   ZORBE_TRY(root, target.open());                      // in a plain function
//
// Both declare `name` as the std::expected that the expression gives. On an
// error they return that error (moved) from the enclosing function, whose
// std::expected error type must be constructible from it; otherwise the
// function goes on with `name` holding a value. Unlike ZORBE_PY_TRY, `name`
// stays the std::expected (read it with -> and *), so that the code after a
// propagation reads as it did with the hand-written check.
//
// Each expands to two statements: use it as a statement of its own, not as
// the unbraced body of an if or a loop. The expression may contain commas.

#ifndef ZORBE_PLATFORM_TRY_H_
#define ZORBE_PLATFORM_TRY_H_

#include <expected>
#include <utility>

#define ZORBE_CO_TRY(name, ...) \
  auto name = (__VA_ARGS__);    \
  if (!name) co_return std::unexpected(std::move(name).error())

#define ZORBE_TRY(name, ...)  \
  auto name = (__VA_ARGS__);  \
  if (!name) return std::unexpected(std::move(name).error())

#endif  // ZORBE_PLATFORM_TRY_H_
