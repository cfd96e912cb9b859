// JSON text for scripting the fakes from C++ tests.
#ifndef ZORBE_TESTING_JSON_H_
#define ZORBE_TESTING_JSON_H_

#include <string>
#include <string_view>

namespace zorbe::testing {

// `text` as a JSON string literal, quotes included. Bytes are copied as they
// are (UTF-8 passes through); quote, backslash and control characters are
// escaped.
std::string json_quote(std::string_view text);

}  // namespace zorbe::testing

#endif  // ZORBE_TESTING_JSON_H_
