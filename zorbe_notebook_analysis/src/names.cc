/*
 * Tells whether a string is a Python builtin and whether its characters can form an identifier.
 * The builtins are a sorted list from which a hash table of list indexes is built at compile time,
 * so a look-up needs no set-up at run time. Identifiers are checked character by character with
 * ICU's Unicode properties.
 */
#include "zorbe/notebook/names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace zorbe::notebook {
namespace {

// The fixed builtin set, in bytewise order.
constexpr std::array<std::string_view, 150> kBuiltins = {
    "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BlockingIOError",
    "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError", "ConnectionAbortedError",
    "ConnectionError", "ConnectionRefusedError", "ConnectionResetError", "DeprecationWarning",
    "EOFError", "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception", "False",
    "FileExistsError", "FileNotFoundError", "FloatingPointError", "FutureWarning", "GeneratorExit",
    "IOError", "ImportError", "ImportWarning", "IndentationError", "IndexError", "InterruptedError",
    "IsADirectoryError", "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError",
    "ModuleNotFoundError", "NameError", "None", "NotADirectoryError", "NotImplemented",
    "NotImplementedError", "OSError", "OverflowError", "PendingDeprecationWarning", "PermissionError",
    "ProcessLookupError", "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError",
    "RuntimeWarning", "StopAsyncIteration", "StopIteration", "SyntaxError", "SyntaxWarning",
    "SystemError", "SystemExit", "TabError", "TimeoutError", "True", "TypeError", "UnboundLocalError",
    "UnicodeDecodeError", "UnicodeEncodeError", "UnicodeError", "UnicodeTranslateError",
    "UnicodeWarning", "UserWarning", "ValueError", "Warning", "ZeroDivisionError", "__build_class__",
    "__debug__", "__doc__", "__import__", "__loader__", "__name__", "__package__", "__spec__",
    "abs", "aiter", "all", "anext", "any", "ascii", "bin", "bool", "breakpoint", "bytearray",
    "bytes", "callable", "chr", "classmethod", "compile", "complex", "delattr", "dict",
    "dir", "divmod", "enumerate", "eval", "exec", "filter", "float", "format", "frozenset",
    "getattr", "globals", "hasattr", "hash", "help", "hex", "id", "input", "int", "isinstance",
    "issubclass", "iter", "len", "list", "locals", "map", "max", "memoryview", "min",
    "next", "object", "oct", "open", "ord", "pow", "print", "property", "range", "repr",
    "reversed", "round", "set", "setattr", "slice", "sorted", "staticmethod", "str",
    "sum", "super", "tuple", "type", "vars", "zip",
};

// Sorted order puts equal names side by side, so the next check rules out all duplicates.
static_assert(std::ranges::is_sorted(kBuiltins));
static_assert(std::ranges::adjacent_find(kBuiltins) == kBuiltins.end());
// These are the length limits of the early exit in is_python_builtin. A longer or shorter entry
// could never be found, so it fails the build instead.
static_assert(std::ranges::all_of(kBuiltins, [](std::string_view n) { return n.size() >= 2 && n.size() <= 25; }));

// Every read of a name asks whether it is a builtin, so the set is also laid
// out at compile time as an open-addressing table: a hash of the name and
// usually one comparison.
constexpr std::uint32_t hash_name(std::string_view name) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  // The cast gives the same hash whether char is signed or not, and the unsigned product wraps
  // modulo 2^32.
  for (char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return h;
}

// 150 names fill about 29% of the slots. Free slots must remain, since they are what ends a probe.
constexpr std::size_t kSlots = 512;

// Each slot holds an index into kBuiltins, or -1 when it is free.
constexpr std::array<std::int16_t, kSlots> kTable = [] {
  std::array<std::int16_t, kSlots> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kBuiltins.size(); ++i) {
    // On a collision the name moves on to the next free slot, from 511 round to 0.
    std::size_t slot = hash_name(kBuiltins[i]) % kSlots;
    while (table[slot] >= 0) slot = (slot + 1) % kSlots;
    table[slot] = static_cast<std::int16_t>(i);
  }
  return table;
}();

bool is_alphabetic(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

bool is_number(UChar32 c) {
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:  // Nd
    case U_LETTER_NUMBER:         // Nl
    case U_OTHER_NUMBER:          // No
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_python_builtin(std::string_view name) {
  if (name.size() < 2 || name.size() > 25) return false;
  // Probes in the same order as the table was filled, so reaching a free slot proves that the name
  // is absent.
  for (std::size_t slot = hash_name(name) % kSlots; kTable[slot] >= 0; slot = (slot + 1) % kSlots) {
    if (kBuiltins[static_cast<std::size_t>(kTable[slot])] == name) return true;
  }
  return false;
}

// Accepts an underscore or alphabetic character anywhere and numbers after the first character:
// "x1" passes, "1x" and "" do not. Keywords such as "for" pass too, because only the characters
// are examined.
bool is_python_identifier(std::string_view text) {
  if (text.empty()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  // U8_NEXT counts in 32-bit offsets, so a text too long for them is refused rather than checked
  // in part.
  if (static_cast<std::size_t>(length) != text.size()) return false;
  std::int32_t i = 0;
  bool first = true;
  while (i < length) {
    UChar32 c;
    // Moves i past one whole character and makes c negative on malformed UTF-8.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;  // not UTF-8
    const bool ok = c == '_' || is_alphabetic(c) || (!first && is_number(c));
    if (!ok) return false;
    first = false;
  }
  return true;
}

}  // namespace zorbe::notebook
