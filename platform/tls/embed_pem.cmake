# Writes OUTPUT, a C++ source whose builtin_root_certificates() returns the
# certificates of the PEM file INPUT, in their order, as PEM text.
#
#   cmake -DINPUT=bundle.pem -DOUTPUT=roots.cc -P embed_pem.cmake
#
# Only CERTIFICATE blocks are kept: a bundle's comments and any other blocks
# are left out. A file without a certificate is an error, so that a missing
# or empty bundle cannot give a program with no built-in roots.
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "embed_pem.cmake needs -DINPUT=... and -DOUTPUT=...")
endif()
file(READ "${INPUT}" text)
string(REPLACE "\r" "" text "${text}")
# Base64 has no '-', so each match ends at its own END line.
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----\n[^-]+-----END CERTIFICATE-----" certificates "${text}")
list(LENGTH certificates count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate in ${INPUT}")
endif()

# One raw string per certificate: each piece stays far below any compiler's
# limit on a single literal, and the pieces join into one array.
set(pieces "")
foreach(certificate IN LISTS certificates)
  string(APPEND pieces "    R\"pem(${certificate}\n)pem\"\n")
endforeach()

file(WRITE "${OUTPUT}" "// Generated from ${INPUT} (${count} certificates) by embed_pem.cmake.
#include \"zorbe/platform/root_certificates.h\"

namespace zorbe::platform {
namespace {

constexpr char kPem[] =
${pieces};

}  // namespace

std::string_view builtin_root_certificates() { return {kPem, sizeof(kPem) - 1}; }

}  // namespace zorbe::platform
")
