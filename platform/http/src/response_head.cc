/*
 * Builds a response's status and headers from lines fed one at a time in arrival order: a status
 * line starts the head over, an empty line ends it, and lines between add a header or extend the
 * last one.
 */
#include "zorbe/platform/http_response_head.h"

#include <string>

namespace zorbe::platform {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

void HttpResponseHead::add_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers_.clear();
    complete_ = false;
    status_ = 0;
    auto space = line.find(' ');
    // Needs three characters after the space: "HTTP/1.1 200" has it at 8 and size 12, just enough;
    // anything shorter leaves status 0.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (char c : line.substr(space + 1, 3)) {
        status_ = status_ * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
      }
    }
    return;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // An interim 1xx head ends with an empty line too, but the final status line is still to come.
    if (status_ >= 200) complete_ = true;
    return;
  }
  // Folded continuation: "a" followed by "  b" becomes "a b".
  if (is_blank(line.front()) && !headers_.empty()) {
    std::string_view more = trim_blanks(line);
    if (!more.empty()) {
      std::string& value = headers_.back().second;
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  // Splitting at the first colon keeps later ones in the value; repeated names stay separate
  // entries.
  headers_.emplace_back(std::string(line.substr(0, colon)),
                        std::string(trim_blanks(line.substr(colon + 1))));
}

}  // namespace zorbe::platform
