// Name predicates of the notebook analysis.
//
// `is_python_builtin` tells whether a name is one Python finds among its
// builtins without any cell defining it: such a name is never a requirement
// of a cell. The set is a fixed list of 150 names compiled into the library
// (it deliberately leaves out the exception-group names and the interactive
// helpers such as `exit`), matched byte for byte.
//
// `is_python_identifier` tells whether a caller-supplied seed name has the
// form of an identifier: `_` or a Unicode Alphabetic character first, then
// `_`, Alphabetic characters or numbers of the categories Nd, Nl and No.
// Keywords are accepted and no normalisation is applied, so it is wider than
// `str.isidentifier` (it accepts "x²") and not the same as `str.isalpha`.
//
// Both are pure functions, safe to call from any thread.
#ifndef ZORBE_NOTEBOOK_NAMES_H_
#define ZORBE_NOTEBOOK_NAMES_H_

#include <string_view>

namespace zorbe::notebook {

bool is_python_builtin(std::string_view name);

// `text` is UTF-8; text that is not valid UTF-8 is no identifier.
bool is_python_identifier(std::string_view text);

}  // namespace zorbe::notebook

#endif  // ZORBE_NOTEBOOK_NAMES_H_
