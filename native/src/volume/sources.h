// Readers of the upload sources that Python hands to the upload, staging
// and preparation methods.
//
// A source is either path-like (a str, or an object whose __fspath__ gives
// a str; bytes paths are not path-like), which always names a directory,
// or an iterable of tuples:
//
//   local    (path, content[, metadata])  content: bytes-like -> inline,
//                                         path-like -> a local file whose
//                                         status is read here, once
//   remote   (path, url, size[, metadata])
//
// Elements are looked up by item access (so lists serve as well as
// tuples); a missing metadata element, or None, means no metadata, and
// elements past the metadata are never looked at. Nothing reads file
// content here: only a local file's size is taken.
//
// Every reader runs on the calling thread with the interpreter lock held
// and may call back into Python (__fspath__, __index__, iterators, item
// access); the first failure ends the read and nothing of it is kept. A
// local content path whose status cannot be read is a VolumeRpcError with
// code "transport". Only LocalUploadSource::into_files runs later, inside
// the operation, without the lock.
//
// Thread safety: the readers need the interpreter lock; a LocalUploadSource
// is a plain value.
#ifndef ZORBE_NATIVE_SRC_VOLUME_SOURCES_H_
#define ZORBE_NATIVE_SRC_VOLUME_SOURCES_H_

#include <Python.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "zorbe/python/error.h"
#include "zorbe/volume/error.h"
#include "zorbe/volume/transport.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume::py {

// What `stage` and `prepare_files` were given: a directory to walk when the
// operation runs, or the files read from tuples.
class LocalUploadSource {
 public:
  static LocalUploadSource directory(std::string path) { return LocalUploadSource(std::move(path)); }
  static LocalUploadSource files(std::vector<UploadFile> files) { return LocalUploadSource(std::move(files)); }

  // The directory to walk, or null for a list of files.
  const std::string* directory_path() const { return std::get_if<std::string>(&source_); }
  // The files read from tuples, or null for a directory.
  const std::vector<UploadFile>* file_list() const { return std::get_if<std::vector<UploadFile>>(&source_); }

  // The files: the list as read, or the walk of the directory (its error
  // when the directory cannot be walked). Consumes the source.
  asio::awaitable<VolumeResult<std::vector<UploadFile>>> into_files() &&;

 private:
  explicit LocalUploadSource(std::variant<std::string, std::vector<UploadFile>> source)
      : source_(std::move(source)) {}

  std::variant<std::string, std::vector<UploadFile>> source_;
};

// The file-system bytes of a path-like object, or nothing when the object
// is not path-like (the test's own error dropped). A path-like object that
// cannot become a path (an embedded NUL) is an error.
python::Result<std::optional<std::string>> path_like(PyObject* object);

python::Result<LocalUploadSource> parse_local_upload_source(PyObject* source);

// An iterable of (path, content[, metadata]).
python::Result<std::vector<UploadFile>> parse_upload_files(PyObject* source);

// An iterable of (path, url, size[, metadata]); every content reads through
// a copy of `transport` (sharing its HTTP client and signed-URL limiter).
python::Result<std::vector<UploadFile>> parse_remote_upload_files(PyObject* source, const HttpTransport& transport);

// A metadata dict: "mode", "uid", "gid" (unsigned 32-bit) and
// "updated_at_ms" (signed 64-bit, milliseconds since the epoch), each
// optional; other keys are ignored.
python::Result<FileMetadata> parse_py_file_metadata(PyObject* object);

}  // namespace zorbe::volume::py

#endif  // ZORBE_NATIVE_SRC_VOLUME_SOURCES_H_
