// Names of commit results: display names for error texts, keys for log
// lines and result dicts.
//
// Pure function; safe from any thread.
#ifndef ZORBE_PROTOS_COMMIT_RESULT_H_
#define ZORBE_PROTOS_COMMIT_RESULT_H_

#include <cstdint>
#include <string_view>

namespace zorbe::protos {

// "Unspecified", "Pending", "Committed", "RebaseRequired" or "Aborted" for
// the wire values 0 to 4. The service may send numbers this client does not
// know; those read as "Unspecified".
constexpr std::string_view commit_result_name(std::int32_t result) {
  switch (result) {
    case 1: return "Pending";
    case 2: return "Committed";
    case 3: return "RebaseRequired";
    case 4: return "Aborted";
    default: return "Unspecified";
  }
}

// "unspecified", "pending", "committed", "rebase_required" or "aborted";
// unknown numbers read as "unspecified".
constexpr std::string_view commit_result_key(std::int32_t result) {
  switch (result) {
    case 1: return "pending";
    case 2: return "committed";
    case 3: return "rebase_required";
    case 4: return "aborted";
    default: return "unspecified";
  }
}

}  // namespace zorbe::protos

#endif  // ZORBE_PROTOS_COMMIT_RESULT_H_
