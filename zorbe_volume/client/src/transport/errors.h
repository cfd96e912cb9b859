// How the client's layers handle failures beside the error values of
// zorbe/volume/error.h: the retry decision every classifier of this client
// returns (platform/retry.h runs the loop), the error an exception escaping
// an operation becomes, and whether an exception is a cancellation, which
// must keep unwinding.
//
// Thread safety: reentrant.

#ifndef ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_ERRORS_H_
#define ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_ERRORS_H_

#include <exception>

#include "zorbe/platform/retry.h"
#include "zorbe/volume/error.h"

namespace zorbe::volume {

using platform::Duration;
using VolumeRetryDecision = platform::RetryDecision<VolumeClientError>;

// The error an exception escaping an operation becomes.
VolumeClientError error_from_exception(std::exception_ptr e);

// Whether `e` is Asio's operation_aborted, the exception with which a
// cancelled operation unwinds (and which must keep unwinding).
bool is_cancellation(std::exception_ptr e);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_ERRORS_H_
