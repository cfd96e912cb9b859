#include "zorbe/platform/root_certificates.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zorbe::platform {
namespace {

// The DER encoding of every certificate in `pem`, in order; stops at the
// first block that does not parse.
std::vector<std::string> der_certificates(std::string_view pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int size = i2d_X509(cert, &der);
    out.emplace_back(reinterpret_cast<char*>(der), size);
    OPENSSL_free(der);
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}

TEST(BuiltinRootCertificatesTest, HoldEveryCertificateOfTheBundleUnchanged) {
  std::ifstream in(ZORBE_ROOT_CERTIFICATES, std::ios::binary);
  ASSERT_TRUE(in) << ZORBE_ROOT_CERTIFICATES;
  std::ostringstream bundle;
  bundle << in.rdbuf();
  auto expected = der_certificates(bundle.str());
  // A public bundle has a hundred or so authorities.
  ASSERT_GT(expected.size(), 50u);

  std::string_view pem = builtin_root_certificates();
  EXPECT_EQ(der_certificates(pem), expected);
  // Nothing but certificates, so every block parsed above.
  std::string text(pem);
  size_t blocks = 0;
  for (size_t at = text.find("-----BEGIN "); at != std::string::npos; at = text.find("-----BEGIN ", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, expected.size());
  EXPECT_TRUE(text.ends_with("-----END CERTIFICATE-----\n"));
}

}  // namespace
}  // namespace zorbe::platform
