/*
 * Runs a table of raw response heads through HttpResponseHead and compares the status,
 * completeness and header list that result. Each case gets a fresh head, fed in order through
 * parse, so state carries over between lines but not between cases. That carry-over is what the
 * folded values and the interim heads depend on.
 */
#include "zorbe/platform/http_response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zorbe::platform {
namespace {

// Feeds `raw` line by line, each with its line ending, as libcurl hands
// header lines over.
HttpResponseHead parse(std::string_view raw) {
  HttpResponseHead head;
  while (!raw.empty()) {
    auto end = raw.find('\n');
    // Without the npos check, npos + 1 would wrap to 0 and the loop would never end.
    // "HTTP/1.1\r\n\r\n" has its first '\n' at index 9, so it splits into pieces of 10 and 2
    // bytes.
    auto length = end == std::string_view::npos ? raw.size() : end + 1;
    head.add_line(raw.substr(0, length));
    raw.remove_prefix(length);
  }
  return head;
}

TEST(HttpResponseHead, LinesOfAHead) {
  struct Case {
    const char* what;
    std::string_view raw;
    int status;
    // Takes more than a blank line: a 100 head or a codeless status line stays false after one.
    bool complete;
    HeaderList headers;
  };
  const Case cases[] = {
      {"continuation made only of blanks adds nothing",
       "HTTP/1.1 200 OK\r\nX-A: b\r\n \r\n\r\n", 200, true, {{"X-A", "b"}}},
      {"tabs and spaces only", "HTTP/1.1 200 OK\r\nX-A: b\r\n\t \t\r\n\r\n", 200, true,
       {{"X-A", "b"}}},
      {"folded value joins with one space", "HTTP/1.1 200 OK\r\nX-A: b\r\n\t  c\r\n\r\n", 200,
       true, {{"X-A", "b c"}}},
      {"a value folded onto an empty one or ending in blanks gains no blank at either end",
       "HTTP/1.1 200 OK\r\nX-A:\r\n  b \t\r\nX-B: c\r\n d  \r\n\r\n", 200, true,
       {{"X-A", "b"}, {"X-B", "c d"}}},
      {"values trimmed, repeats kept in order, bare LF, junk line ignored",
       "HTTP/1.1 404 Not Found\nx-a:  1 \t\nnonsense\nX-A:2\nx-empty:\n\n", 404, true,
       {{"x-a", "1"}, {"X-A", "2"}, {"x-empty", ""}}},
      {"an interim head is replaced by the final one",
       "HTTP/1.1 100 Continue\r\nx-early: 1\r\n\r\nHTTP/1.1 201 Created\r\nx-late: 2\r\n\r\n", 201,
       true, {{"x-late", "2"}}},
      {"an interim head alone is not complete", "HTTP/1.1 100 Continue\r\n\r\n", 100, false, {}},
      {"no blank line yet", "HTTP/1.1 200 OK\r\nx-a: 1\r\n", 200, false, {{"x-a", "1"}}},
      {"status line without a code", "HTTP/1.1\r\n\r\n", 0, false, {}},
  };
  for (const Case& c : cases) {
    // Names the case in failures, which otherwise share the same source lines.
    SCOPED_TRACE(c.what);
    HttpResponseHead head = parse(c.raw);
    EXPECT_EQ(head.status(), c.status);
    EXPECT_EQ(head.complete(), c.complete);
    EXPECT_EQ(head.headers(), c.headers);
  }
}

}  // namespace
}  // namespace zorbe::platform
