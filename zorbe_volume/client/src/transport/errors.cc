/*
 * Classifies a captured exception by rethrowing it and letting the catch clauses pick out its
 * type. Both functions need a non-null pointer, since rethrowing a null exception_ptr is
 * undefined.
 */
#include "transport/errors.h"

#include <new>
#include <string>
#include <system_error>

#include <asio/error.hpp>

namespace zorbe::volume {

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

VolumeClientError error_from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return VolumeClientError::transport("internal error: out of memory");
  } catch (const std::system_error& error) {
    if (error.code() == asio::error::operation_aborted) {
      return VolumeClientError::transport("operation cancelled");
    }
    return VolumeClientError::transport(std::string("internal error: ") + error.what());
  } catch (const std::exception& error) {
    return VolumeClientError::transport(std::string("internal error: ") + error.what());
  } catch (...) {
    return VolumeClientError::transport("internal error: unknown exception");
  }
}

}  // namespace zorbe::volume
