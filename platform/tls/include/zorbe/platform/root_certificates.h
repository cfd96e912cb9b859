// The built-in root certificates: public certificate authorities compiled
// into the program. Both TLS clients (the gRPC channels and the HTTP client)
// trust them besides the system's store, so that a machine without a CA
// bundle still reaches public endpoints, and a private CA named by
// SSL_CERT_FILE or SSL_CERT_DIR adds to the public roots instead of
// shutting every one of them out.
//
// The set is the build machine's CA bundle as it was when the program was
// built (ZORBE_ROOT_CERTIFICATES in CMake, Debian's ca-certificates by
// default). Library `zorbe_platform_tls` holds it. Test programs link
// `zorbe_platform_tls_test_roots` to replace it with a CA of their own; that
// target exists only in test builds.
//
// Thread-safe: the text is a constant.
#ifndef ZORBE_PLATFORM_ROOT_CERTIFICATES_H_
#define ZORBE_PLATFORM_ROOT_CERTIFICATES_H_

#include <string_view>

namespace zorbe::platform {

// PEM text: CERTIFICATE blocks only, each ending in a newline. Never empty.
std::string_view builtin_root_certificates();

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_ROOT_CERTIFICATES_H_
