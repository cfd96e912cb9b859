// HttpResponseHead: the head of an HTTP/1.1 response, assembled from its
// lines as they arrive.
//
// The lines of every head on a connection pass through one object: interim
// (1xx) heads and redirect hops are followed by the final one, and each
// status line starts the collection afresh. Header values lose the blanks
// at both ends; a folded continuation line (one starting with a blank) is
// joined to the previous value with one space, and one made only of blanks
// adds nothing. A line that is neither a status line, a header nor a
// continuation is ignored.
//
// Thread-safety: none; one transfer feeds one object.

#ifndef ZORBE_PLATFORM_HTTP_RESPONSE_HEAD_H_
#define ZORBE_PLATFORM_HTTP_RESPONSE_HEAD_H_

#include <string_view>

#include "zorbe/platform/headers.h"

namespace zorbe::platform {

class HttpResponseHead {
 public:
  // Takes one line, its line ending ("\r\n" or "\n") included or not.
  // Throws nothing but std::bad_alloc.
  void add_line(std::string_view line);

  // The status of the latest status line; 0 before one arrived or when its
  // code is missing.
  int status() const { return status_; }
  // True once the blank line that ends a final (status 200 or more) head
  // has arrived.
  bool complete() const { return complete_; }
  const HeaderList& headers() const { return headers_; }
  HeaderList take_headers() { return std::move(headers_); }

 private:
  int status_ = 0;
  bool complete_ = false;
  HeaderList headers_;
};

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_HTTP_RESPONSE_HEAD_H_
