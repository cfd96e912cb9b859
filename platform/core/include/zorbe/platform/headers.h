// HeaderList: the (name, value) pairs of HTTP headers and gRPC metadata.
//
// Order is kept and repeated names stay separate entries; whether names are
// lower-case, unique or validated is up to each list's owner. A plain value.

#ifndef ZORBE_PLATFORM_HEADERS_H_
#define ZORBE_PLATFORM_HEADERS_H_

#include <string>
#include <utility>
#include <vector>

namespace zorbe::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_HEADERS_H_
