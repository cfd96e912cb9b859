// The readers of upload sources and upload settings, driven from Python
// objects: each reader sits behind a one-argument function that returns a
// short text of the records it built, so every case (success or the exact
// exception) is one row of a table.
#include <gtest/gtest.h>

#include <format>
#include <string>
#include <vector>

#include "volume/config.h"
#include "volume/sources.h"
#include "zorbe/python/convert.h"
#include "zorbe/python/guard.h"
#include "zorbe/testing/embedded_python.h"
#include "zorbe/testing/temp_dir.h"

namespace zorbe::volume::py {
namespace {

using python::Ref;
using python::Result;
using testing::EmbeddedPythonTest;
using testing::run;
using testing::TempDir;

// Callers pass the getter's value even when the field is unset, so `has` alone decides. This keeps
// an explicit zero apart from an absent field: `'uid': 0` prints "0", while no uid prints "-".
template <class T>
std::string opt(bool has, T value) {
  return has ? std::format("{}", value) : "-";
}

// Two kinds of emptiness stay distinct here. A tuple without metadata, or with None, prints
// "none"; an empty dict, or one with unknown keys only, builds a record with nothing set and
// prints "mode=- uid=- gid=- at=-".
std::string show(const std::optional<FileMetadata>& metadata) {
  if (!metadata) return "none";
  const FileMetadata& m = *metadata;
  // Seconds and nanos are printed unmerged, so a row pins how milliseconds were split. Seconds
  // round down and nanos stay non-negative: -1500 ms is -2 s plus 500000000 ns, and -1 ms is -1 s
  // plus 999000000 ns. Rounding toward zero would give different text for both.
  std::string at = m.has_updated_at()
                       ? std::format("{}s/{}ns", m.updated_at().seconds(), m.updated_at().nanos())
                       : "-";
  return std::format("mode={} uid={} gid={} at={}", opt(m.has_mode(), m.mode()), opt(m.has_uid(), m.uid()),
                     opt(m.has_gid(), m.gid()), at);
}

// The three forms are told apart by testing inline first, then local; whatever is left is read as
// remote. A new kind of content therefore needs its own test above the last return.
std::string show(const UploadContent& content) {
  if (content.is_inline()) {
    const platform::Bytes& bytes = *content.inline_data();
    return std::format("inline {:?}", std::string(bytes.begin(), bytes.end()));
  }
  // The path is left out, so rows for local files don't depend on where the temporary directory
  // lies.
  if (content.is_local()) return std::format("local size={}", content.local().size);
  return std::format("remote {} size={}", content.remote_source().url, content.remote_source().size);
}

// Uses the two overloads above, which must stay declared before it. A semicolon follows each file,
// the last one too, and an empty list gives "[]".
std::string show(const std::vector<UploadFile>& files) {
  std::string out = "[";
  for (const UploadFile& file : files) {
    out += std::format("{} <{}> {};", file.path, show(file.content), show(file.metadata));
  }
  return out + "]";
}

// On a failed parse ZORBE_PY_TRY leaves the lambda with the error, and the row sees it as a Python
// exception. The three functions below follow the same pattern.
PyObject* local_fn(PyObject*, PyObject* source) {
  return python::guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(LocalUploadSource parsed, parse_local_upload_source(source));
    // The pointer tells a directory from a list, not the text it points to: `local('')` is a
    // directory with an empty path and prints "dir ". The file list is dereferenced only once this
    // pointer is known to be null.
    if (const std::string* directory = parsed.directory_path()) return python::new_str("dir " + *directory);
    return python::new_str(show(*parsed.file_list()));
  });
}

PyObject* files_fn(PyObject*, PyObject* source) {
  return python::guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(std::vector<UploadFile> files, parse_upload_files(source));
    return python::new_str(show(files));
  });
}

PyObject* remote_fn(PyObject*, PyObject* source) {
  return python::guard([&]() -> Result<Ref> {
    // A default transport is enough, as the rows check only the record: the size printed is the
    // one given in the tuple, up to 2**64 - 1, beside a made-up or even empty URL.
    ZORBE_PY_TRY(std::vector<UploadFile> files, parse_remote_upload_files(source, HttpTransport()));
    return python::new_str(show(files));
  });
}

PyObject* config_fn(PyObject*, PyObject* config) {
  return python::guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(UploadConfig c, parse_upload_config(config));
    // The order of these fields is the order of the numbers in kDefaults and in each `config` row
    // that succeeds; change them together.
    return python::new_str(std::format("{} {} {} {} {} {} {} {}", c.chunk_size, c.max_pack_bytes, c.file_concurrency,
                                       c.chunk_concurrency, c.batch_size, c.max_chunk_retries,
                                       c.max_rate_limit_retries, c.max_commit_retries));
  });
}

// Not const, because PyCFunction_NewEx takes a mutable pointer. It keeps that pointer instead of
// copying the entry, so the table needs static lifetime. There is no null entry at the end: the
// array is walked by its own bounds and never given to a module definition.
PyMethodDef kFunctions[] = {
    {"local", &local_fn, METH_O, nullptr},
    {"files", &files_fn, METH_O, nullptr},
    {"remote", &remote_fn, METH_O, nullptr},
    {"config", &config_fn, METH_O, nullptr},
};

// One row: an expression to evaluate and the text it must produce, compared whole.
struct Case {
  const char* expression;  // Python, with `local`, `files`, `remote`, `config` and `d` (a directory)
  // Either the string returned or "Type: message" for an exception. The first "{d}" in it stands
  // for the temporary directory; a second one would stay as written.
  const char* expected;
};

// `d` holds "five" (5 bytes); "missing" does not exist.
constexpr const char kSetup[] = R"(
import pathlib
class Indexable:
    def __getitem__(self, i):
        return ['p', b'x'][i]
class Exploding:
    def __iter__(self):
        raise KeyError('iterator broke')
class NotIterable:
    def __iter__(self):
        raise TypeError('no')
class BytesPath:
    def __fspath__(self): return b'/tmp'
)";

// In config_fn's order: chunk_size and max_pack_bytes 4194304 each, file_concurrency 4,
// chunk_concurrency 64, batch_size 500, then 3 chunk, 8 rate-limit and 3 commit retries. A row
// that sets one key changes one number and leaves the other seven.
constexpr const char kDefaults[] = "4194304 4194304 4 64 500 3 8 3";

// Backslashes pass through C++ first, so `\\0` here reaches Python as `\0`. Octal modes come back
// in decimal: 0o100755 is 33261 and 0o644 is 420.
const Case kCases[] = {
    // Path-like sources are directories, whatever they name.
    {"local(d)", "dir {d}"},
    {"local(pathlib.Path(d) / 'five')", "dir {d}/five"},
    {"local('')", "dir "},
    {"local('a\\0b')", "ValueError: embedded null byte"},
    // bytes is not path-like: it is iterated and its items are ints.
    {"local(b'ab')", "TypeError: upload tuple must have a path as first element"},
    {"local(BytesPath())", "TypeError: upload source must be a path-like or an iterable of (path, content[, metadata]) tuples"},
    {"local([])", "[]"},
    {"local(5)", "TypeError: upload source must be a path-like or an iterable of (path, content[, metadata]) tuples"},
    // Only a TypeError means "not iterable"; other failures of __iter__ pass.
    {"local(Exploding())", "KeyError: 'iterator broke'"},
    {"local(NotIterable())", "TypeError: upload source must be a path-like or an iterable of (path, content[, metadata]) tuples"},
    // Content: byte sequences inline, a str or path-like a local file.
    {"files([('a', b'xy'), ('b', bytearray(b'z')), ('c', [1, 255]), ('e', b'')])",
     "[a <inline \"xy\"> none;b <inline \"z\"> none;c <inline \"\\u{1}\\x{ff}\"> none;e <inline \"\"> none;]"},
    {"files([('f', d + '/five'), ('g', pathlib.Path(d) / 'five')])",
     "[f <local size=5> none;g <local size=5> none;]"},
    {"files([['list', b'x'], Indexable()])", "[list <inline \"x\"> none;p <inline \"x\"> none;]"},
    {"files([('c', [1, 256])])", "TypeError: upload content must be bytes or a path-like object"},
    {"files([('c', 5)])", "TypeError: upload content must be bytes or a path-like object"},
    {"files([('c', None)])", "TypeError: upload content must be bytes or a path-like object"},
    {"files([('m', d + '/missing')])", "VolumeRpcError: ('transport', 'No such file or directory')"},
    {"files([('a',)])", "TypeError: upload tuple must have content as second element"},
    {"files([()])", "TypeError: upload tuple must have a path as first element"},
    {"files([(5, b'')])", "TypeError: 'int' object cannot be converted to 'PyString'"},
    {"files([(b'a', b'')])", "TypeError: 'bytes' object cannot be converted to 'PyString'"},
    // Metadata: absent and None alike; elements past it never looked at.
    {"files([('a', b'', None), ('b', b'', {}, 'ignored'), ('c', b'', {'other': 1})])",
     "[a <inline \"\"> none;b <inline \"\"> mode=- uid=- gid=- at=-;c <inline \"\"> mode=- uid=- gid=- at=-;]"},
    {"files([('a', b'', {'mode': 0o100755, 'uid': 0, 'gid': 2**32 - 1, 'updated_at_ms': 1500})])",
     "[a <inline \"\"> mode=33261 uid=0 gid=4294967295 at=1s/500000000ns;]"},
    {"files([('a', b'', {'updated_at_ms': -1500}), ('b', b'', {'updated_at_ms': -1000}), "
     "('c', b'', {'updated_at_ms': -1})])",
     "[a <inline \"\"> mode=- uid=- gid=- at=-2s/500000000ns;b <inline \"\"> mode=- uid=- gid=- at=-1s/0ns;"
     "c <inline \"\"> mode=- uid=- gid=- at=-1s/999000000ns;]"},
    {"files([('a', b'', {'updated_at_ms': -2**63})])",
     "[a <inline \"\"> mode=- uid=- gid=- at=-9223372036854776s/192000000ns;]"},
    {"files([('a', b'', [('mode', 1)])])", "TypeError: upload metadata must be a dict"},
    {"files([('a', b'', {'mode': None})])", "TypeError: 'NoneType' object cannot be interpreted as an integer"},
    {"files([('a', b'', {'mode': -1})])", "OverflowError: can't convert negative int to unsigned"},
    {"files([('a', b'', {'uid': 2**32})])", "OverflowError: out of range integral type conversion attempted"},
    {"files([('a', b'', {'updated_at_ms': 2**63})])", "OverflowError: int too big to convert"},
    // The first failure ends the read, also after good items.
    {"files([('a', b''), ('b', d + '/missing'), ('c', 5)])",
     "VolumeRpcError: ('transport', 'No such file or directory')"},
    // Remote tuples: (path, url, size[, metadata]).
    {"remote([('a', 'https://h/o?s', 2**64 - 1), ('b', '', 0, {'mode': 0o644}, 'ignored')])",
     "[a <remote https://h/o?s size=18446744073709551615> none;b <remote  size=0> mode=420 uid=- gid=- at=-;]"},
    {"remote(5)", "TypeError: remote upload source must be an iterable of (path, url, size[, metadata]) tuples"},
    {"remote([()])", "TypeError: remote upload tuple must have a path"},
    {"remote([('a',)])", "TypeError: remote upload tuple must have a URL"},
    {"remote([('a', 'u')])", "TypeError: remote upload tuple must have a size"},
    {"remote([('a', b'u', 1)])", "TypeError: 'bytes' object cannot be converted to 'PyString'"},
    {"remote([('a', 'u', -1)])", "OverflowError: can't convert negative int to unsigned"},
    {"remote([('a', 'u', 1.0)])", "TypeError: 'float' object cannot be interpreted as an integer"},
    {"remote([('a', 'u', 1, 'meta')])", "TypeError: upload metadata must be a dict"},
    // Upload settings: strict keys, unsigned values, no range check.
    {"config(None)", kDefaults},
    {"config({})", kDefaults},
    {"config({'chunk_size': 0, 'max_pack_bytes': 2**64 - 1, 'file_concurrency': 1, 'chunk_concurrency': 2, "
     "'batch_size': 3, 'max_chunk_retries': 4, 'max_rate_limit_retries': 5, 'max_commit_retries': 6})",
     "0 18446744073709551615 1 2 3 4 5 6"},
    {"config({'chunk_size': 67108865})", "67108865 4194304 4 64 500 3 8 3"},
    {"config({'batch_size': None})", "TypeError: 'NoneType' object cannot be interpreted as an integer"},
    {"config({'batch_size': -1})", "OverflowError: can't convert negative int to unsigned"},
    {"config({'Chunk_Size': 1})", "ValueError: unknown upload config key \"Chunk_Size\""},
    {"config({'a\"\\n': 1})", "ValueError: unknown upload config key \"a\\\"\\n\""},
    {"config({1: 1})", "ValueError: upload config keys must be strings"},
    // Walked in the dict's order: the first bad entry decides.
    {"config({'nope': None, 'batch_size': None})", "ValueError: unknown upload config key \"nope\""},
    {"config({'batch_size': None, 'nope': 1})", "TypeError: 'NoneType' object cannot be interpreted as an integer"},
};

// Owns the Python objects that the expressions refer to by name, so they live through the whole
// table.
class PySourcesTest : public EmbeddedPythonTest {
 protected:
  void SetUp() override {
    for (PyMethodDef& def : kFunctions) {
      // The call returns a new reference, which steal takes over without counting it again. It
      // returns null on failure, hence the check right after.
      functions_.push_back(Ref::steal(PyCFunction_NewEx(&def, nullptr, nullptr)));
      ASSERT_TRUE(functions_.back());
    }
    // Five bytes, which the "local size=5" rows rely on. Nothing may create "missing" here, or the
    // rows expecting a transport error would fail.
    dir_.write("five", "12345");
    Result<Ref> d = python::new_str(dir_.path());
    ASSERT_TRUE(d.has_value());
    d_ = std::move(*d);
  }

  testing::Names names() {
    testing::Names out;
    // Pairs names with objects by index, which holds because SetUp appends one function per table
    // entry, in the table's order.
    for (std::size_t i = 0; i < functions_.size(); ++i) out.emplace_back(kFunctions[i].ml_name, functions_[i].get());
    out.emplace_back("d", d_.get());
    return out;
  }

  TempDir dir_;
  Ref d_;
  std::vector<Ref> functions_;
};

// A mismatch is reported with its expression and the loop goes on, so one run shows every failing
// row.
TEST_F(PySourcesTest, ReadersTable) {
  for (const Case& c : kCases) {
    std::string expected = c.expected;
    // Done at run time, since the directory's path is not known when the table is built: "dir
    // {d}/five" has the three characters at offset 4 replaced by the path.
    if (auto at = expected.find("{d}"); at != std::string::npos) expected.replace(at, 3, dir_.path());
    EXPECT_EQ(run(kSetup, c.expression, names()), expected) << c.expression;
  }
}

}  // namespace
}  // namespace zorbe::volume::py
