// Assertions on nested std::expected results, the shape a test gets from
// running an operation that may fail on a runtime that may fail:
// `runtime.block_on(client.op())` is a
// std::expected<std::expected<T, OpError>, PlatformError>.
//
//   ZORBE_ASSERT_VALUE(auto body, runtime.block_on(transport.get(url)));
//   ZORBE_ASSERT_ERROR(VolumeClientError error, runtime.block_on(client.get_file(...)));
//   EXPECT_TRUE(has_value(result));        // every level holds a value
//
// A failed assertion names the level and the error it found there. An error
// is shown by its to_string(), else display(), else message (member function
// or field), else operator<<; other errors as "(error)".
#ifndef ZORBE_TESTING_EXPECTED_H_
#define ZORBE_TESTING_EXPECTED_H_

#include <gtest/gtest.h>

#include <concepts>
#include <expected>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace zorbe::testing {

template <class T>
inline constexpr bool is_expected_v = false;
template <class T, class E>
inline constexpr bool is_expected_v<std::expected<T, E>> = true;

template <class E>
std::string describe_error(const E& error) {
  if constexpr (requires { { error.to_string() } -> std::convertible_to<std::string>; }) {
    return error.to_string();
  } else if constexpr (requires { { error.display() } -> std::convertible_to<std::string>; }) {
    return error.display();
  } else if constexpr (requires { { error.message() } -> std::convertible_to<std::string>; }) {
    return std::string(error.message());
  } else if constexpr (requires { { error.message } -> std::convertible_to<std::string>; }) {
    return std::string(error.message);
  } else if constexpr (requires(std::ostream& out) { out << error; }) {
    std::ostringstream out;
    out << error;
    return out.str();
  } else {
    return "(error)";
  }
}

// The innermost std::expected of `result`, reached through values of the
// outer levels (which the caller has checked, e.g. with has_value or
// has_error).
template <class X>
decltype(auto) innermost(X&& result) {
  using Value = typename std::remove_cvref_t<X>::value_type;
  if constexpr (is_expected_v<Value>) {
    return innermost(*std::forward<X>(result));
  } else {
    return std::forward<X>(result);
  }
}

// The value, resp. the error, at the innermost level, moved out.
template <class X>
auto innermost_value(X&& result) {
  return *innermost(std::forward<X>(result));
}
template <class X>
auto innermost_error(X&& result) {
  return innermost(std::forward<X>(result)).error();
}

namespace detail {

// Walks the levels; `want_error` asks for an error at the innermost level.
template <class T, class E>
::testing::AssertionResult check_levels(const std::expected<T, E>& result, bool want_error, int level) {
  if constexpr (is_expected_v<T>) {
    if (!result) {
      return ::testing::AssertionFailure()
             << "level " << level << " holds an error: " << describe_error(result.error());
    }
    return check_levels(*result, want_error, level + 1);
  } else {
    if (result.has_value() == !want_error) return ::testing::AssertionSuccess();
    if (want_error) return ::testing::AssertionFailure() << "level " << level << " holds a value, not an error";
    return ::testing::AssertionFailure() << "level " << level << " holds an error: " << describe_error(result.error());
  }
}

}  // namespace detail

// Success when every level holds a value.
template <class T, class E>
::testing::AssertionResult has_value(const std::expected<T, E>& result) {
  return detail::check_levels(result, false, 1);
}

// Success when the outer levels hold values and the innermost an error.
template <class T, class E>
::testing::AssertionResult has_error(const std::expected<T, E>& result) {
  return detail::check_levels(result, true, 1);
}

}  // namespace zorbe::testing

#define ZORBE_TESTING_CONCAT_INNER(a, b) a##b
#define ZORBE_TESTING_CONCAT(a, b) ZORBE_TESTING_CONCAT_INNER(a, b)

// Declares or assigns `lhs` from the value at the innermost level of `expr`;
// fails the test (returning from it) when any level holds an error.
#define ZORBE_ASSERT_VALUE(lhs, expr) \
  ZORBE_TESTING_ASSERT_LEVELS(ZORBE_TESTING_CONCAT(zorbe_result_, __LINE__), lhs, expr, has_value, innermost_value)

// Declares or assigns `lhs` from the error at the innermost level of `expr`;
// fails the test when an outer level holds an error or the innermost a value.
#define ZORBE_ASSERT_ERROR(lhs, expr) \
  ZORBE_TESTING_ASSERT_LEVELS(ZORBE_TESTING_CONCAT(zorbe_result_, __LINE__), lhs, expr, has_error, innermost_error)

#define ZORBE_TESTING_ASSERT_LEVELS(tmp, lhs, expr, check, take) \
  auto tmp = (expr);                                             \
  ASSERT_TRUE(::zorbe::testing::check(tmp)) << #expr;            \
  lhs = ::zorbe::testing::take(std::move(tmp))

#endif  // ZORBE_TESTING_EXPECTED_H_
