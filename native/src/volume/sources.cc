/*
 * Turns Python upload arguments into UploadFile lists that C++ can use without the interpreter. A
 * local source is first tried as a directory path and then as an iterable of tuples, while a
 * remote source is only ever an iterable. Both iterables go through one loop that hands each item
 * to a per-kind reader, which looks elements up by index and converts them in order. A directory
 * is only remembered here and is walked later, when into_files consumes the source.
 */
#include "volume/sources.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "volume/errors.h"
#include "zorbe/python/convert.h"

namespace zorbe::volume::py {
namespace {

using python::Error;
using python::Ref;
using python::Result;

constexpr const char kNotIterable[] = "upload source must be a path-like or an iterable of (path, content[, metadata]) tuples";
constexpr const char kNoPath[] = "upload tuple must have a path as first element";
constexpr const char kNoContent[] = "upload tuple must have content as second element";
constexpr const char kBadContent[] = "upload content must be bytes or a path-like object";
constexpr const char kRemoteNotIterable[] = "remote upload source must be an iterable of (path, url, size[, metadata]) tuples";
constexpr const char kRemoteNoPath[] = "remote upload tuple must have a path";
constexpr const char kRemoteNoUrl[] = "remote upload tuple must have a URL";
constexpr const char kRemoteNoSize[] = "remote upload tuple must have a size";
constexpr const char kMetadataNotDict[] = "upload metadata must be a dict";

// item[index], or nothing when the lookup fails (its error dropped).
std::optional<Ref> element(PyObject* item, Py_ssize_t index) {
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  if (!key) {
    // The exception must be cleared because the caller carries on as if nothing happened; a
    // pending one would surface in some later, unrelated Python call.
    PyErr_Clear();
    return std::nullopt;
  }
  Ref value = Ref::steal(PyObject_GetItem(item, key.get()));
  if (!value) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

Result<Ref> required_element(PyObject* item, Py_ssize_t index, const char* missing) {
  std::optional<Ref> value = element(item, index);
  if (!value) return std::unexpected(Error::type_error(missing));
  return std::move(*value);
}

// The metadata element: absent or None gives no metadata.
Result<std::optional<FileMetadata>> metadata_element(PyObject* item, Py_ssize_t index) {
  std::optional<Ref> value = element(item, index);
  // A short tuple such as ("a", b"x") fails the lookup at index 2 and ends here, just as an
  // explicit None does. Any other value, even an empty dict, goes to the parser.
  if (!value || value->get() == Py_None) return std::optional<FileMetadata>();
  ZORBE_PY_TRY(FileMetadata metadata, parse_py_file_metadata(value->get()));
  return std::optional<FileMetadata>(std::move(metadata));
}

// A byte sequence (not a str): bytes and bytearray copied at once, any
// other sequence item by item, each item one byte.
Result<platform::Bytes> byte_sequence(PyObject* object) {
  if (PyBytes_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
    return platform::bytes_of(std::span(data, static_cast<std::size_t>(PyBytes_GET_SIZE(object))));
  }
  if (PyByteArray_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
    return platform::bytes_of(std::span(data, static_cast<std::size_t>(PyByteArray_GET_SIZE(object))));
  }
  // A list such as [72, 105] becomes two bytes; one item that fails to convert fails the whole
  // sequence.
  ZORBE_PY_TRY(std::vector<std::uint8_t> items, python::to_vec(object, python::to_u8));
  return platform::bytes_of(items);
}

Result<UploadContent> local_content(PyObject* object) {
  // A str is never read as a sequence of bytes: it names a local file.
  if (!PyUnicode_Check(object) && PySequence_Check(object)) {
    // A failed read here is not final: its error is dropped and the object is tried as a path. A
    // plain list has no __fspath__, so it ends with kBadContent instead of the item's own error.
    Result<platform::Bytes> bytes = byte_sequence(object);
    if (bytes) return UploadContent::inline_bytes(platform::share_bytes(std::move(*bytes)));
  }
  // Two outcomes stay apart: an error means the object was path-like but unusable and is passed
  // on, while an empty optional means it was no path at all and gets kBadContent.
  ZORBE_PY_TRY(std::optional<std::string> path, path_like(object));
  if (!path) return std::unexpected(Error::type_error(kBadContent));
  return or_raise(UploadContent::local_path_blocking(std::move(*path)));
}

// Applies `read_item` to every item of `source`; `not_iterable` is the
// text for a source without an iterator.
template <class ReadItem>
Result<std::vector<UploadFile>> read_items(PyObject* source, const char* not_iterable, ReadItem read_item) {
  Ref iterator = Ref::steal(PyObject_GetIter(source));
  if (!iterator) {
    // Only "not iterable" gets the reader's text; an __iter__ that fails
    // otherwise (or an interrupt) is passed on as it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::unexpected(Error::fetch());
    PyErr_Clear();
    return std::unexpected(Error::type_error(not_iterable));
  }
  std::vector<UploadFile> files;
  while (true) {
    PyObject* raw = nullptr;
    // The status separates an item (1), the normal end (0) and an exception (-1), so a generator
    // that raises midway is not mistaken for one that finished.
    int status = PyIter_NextItem(iterator.get(), &raw);
    if (status < 0) return std::unexpected(Error::fetch());
    if (status == 0) break;
    // Takes over the new reference, so it is released on each round, including when read_item
    // fails and the function returns early.
    Ref item = Ref::steal(raw);
    ZORBE_PY_TRY(UploadFile file, read_item(item.get()));
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

asio::awaitable<VolumeResult<std::vector<UploadFile>>> LocalUploadSource::into_files() && {
  if (auto* files = std::get_if<std::vector<UploadFile>>(&source_)) co_return std::move(*files);
  // The variant has just two alternatives and the list was ruled out above, so this get finds the
  // directory string.
  co_return co_await collect_local_files(std::move(std::get<std::string>(source_)));
}

Result<std::optional<std::string>> path_like(PyObject* object) {
  Ref fspath = Ref::steal(PyOS_FSPath(object));
  if (!fspath) {
    PyErr_Clear();
    return std::optional<std::string>();
  }
  // PyOS_FSPath also accepts bytes and returns them unchanged, so they are turned away here. As an
  // upload source, b"dir" is then iterated as integers, and its first item, 100, fails with
  // kNoPath because it cannot be indexed.
  if (!PyUnicode_Check(fspath.get())) return std::optional<std::string>();
  ZORBE_PY_TRY(std::string path, python::to_path(fspath.get()));
  return std::optional<std::string>(std::move(path));
}

Result<LocalUploadSource> parse_local_upload_source(PyObject* source) {
  // The path test has to come first, since a str is iterable too: "data" would otherwise yield
  // "d", whose element 0 is a valid path, and fail with kNoContent.
  ZORBE_PY_TRY(std::optional<std::string> directory, path_like(source));
  if (directory) return LocalUploadSource::directory(std::move(*directory));
  ZORBE_PY_TRY(std::vector<UploadFile> files, parse_upload_files(source));
  return LocalUploadSource::files(std::move(files));
}

Result<std::vector<UploadFile>> parse_upload_files(PyObject* source) {
  return read_items(source, kNotIterable, [](PyObject* item) -> Result<UploadFile> {
    ZORBE_PY_TRY(Ref path_item, required_element(item, 0, kNoPath));
    ZORBE_PY_TRY(std::string path, python::to_string(path_item.get()));
    ZORBE_PY_TRY(Ref content_item, required_element(item, 1, kNoContent));
    ZORBE_PY_TRY(UploadContent content, local_content(content_item.get()));
    // Metadata is read last, so a bad dict is reported only after the path and content were
    // accepted.
    ZORBE_PY_TRY(std::optional<FileMetadata> metadata, metadata_element(item, 2));
    return UploadFile{std::move(path), std::move(content), std::move(metadata)};
  });
}

Result<std::vector<UploadFile>> parse_remote_upload_files(PyObject* source, const HttpTransport& transport) {
  // Capturing by reference is fine because read_items calls the lambda only before it returns.
  return read_items(source, kRemoteNotIterable, [&](PyObject* item) -> Result<UploadFile> {
    ZORBE_PY_TRY(Ref path_item, required_element(item, 0, kRemoteNoPath));
    ZORBE_PY_TRY(std::string path, python::to_string(path_item.get()));
    ZORBE_PY_TRY(Ref url_item, required_element(item, 1, kRemoteNoUrl));
    ZORBE_PY_TRY(std::string url, python::to_string(url_item.get()));
    ZORBE_PY_TRY(Ref size_item, required_element(item, 2, kRemoteNoSize));
    ZORBE_PY_TRY(std::uint64_t size, python::to_u64(size_item.get()));
    ZORBE_PY_TRY(std::optional<FileMetadata> metadata, metadata_element(item, 3));
    return UploadFile{std::move(path), UploadContent::remote(std::move(url), transport, size), std::move(metadata)};
  });
}

Result<FileMetadata> parse_py_file_metadata(PyObject* object) {
  if (!python::is_dict(object)) return std::unexpected(Error::type_error(kMetadataNotDict));
  FileMetadata metadata;
  // An absent key gives a null reference and leaves the field untouched, while a failed lookup
  // returns at once. A present 0 still reaches the setter, as the test is on the reference, not
  // the value.
  ZORBE_PY_TRY(Ref mode, python::dict_get(object, "mode"));
  if (mode) {
    ZORBE_PY_TRY(std::uint32_t value, python::to_u32(mode.get()));
    metadata.set_mode(value);
  }
  ZORBE_PY_TRY(Ref uid, python::dict_get(object, "uid"));
  if (uid) {
    ZORBE_PY_TRY(std::uint32_t value, python::to_u32(uid.get()));
    metadata.set_uid(value);
  }
  ZORBE_PY_TRY(Ref gid, python::dict_get(object, "gid"));
  if (gid) {
    ZORBE_PY_TRY(std::uint32_t value, python::to_u32(gid.get()));
    metadata.set_gid(value);
  }
  ZORBE_PY_TRY(Ref updated, python::dict_get(object, "updated_at_ms"));
  if (updated) {
    ZORBE_PY_TRY(std::int64_t millis, python::to_i64(updated.get()));
    // Seconds round toward negative infinity, so nanoseconds stay in
    // [0, 1e9) for times before the epoch too.
    std::int64_t seconds = millis / 1000;
    // Division truncates toward zero, so the remainder takes the sign of millis. For -1500 this
    // gives -1 and -500, corrected below to -2 seconds and 500 ms, which is 500000000 ns.
    std::int64_t rest = millis % 1000;
    if (rest < 0) {
      seconds -= 1;
      rest += 1000;
    }
    metadata.mutable_updated_at()->set_seconds(seconds);
    // The product is computed in 64 bits and is at most 999 * 1000000 = 999000000, so the
    // narrowing to 32 bits loses nothing.
    metadata.mutable_updated_at()->set_nanos(static_cast<std::int32_t>(rest * 1000000));
  }
  return metadata;
}

}  // namespace zorbe::volume::py
