// TLS choice and trust, against TLS fakes whose certificates come from
// throwaway CAs made when the test starts, or from the built-in root of the
// test programs; SSL_CERT_FILE points at the throwaway "ca".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote_call_fake_process.h"
#include "zorbe/platform/log.h"
#include "zorbe/testing/env.h"
#include "zorbe/testing/temp_dir.h"
#include "zorbe/protos/methods.h"
#include "zorbe/remote_call/blocking.h"

namespace zorbe::remote_call {
namespace {

using testing::FakeAnswer;
using testing::FakeScript;
using testing::FakeServer;
using Kind = RemoteCallError::Kind;

const std::string kPurge(protos::kPurgeQueuePath);
const std::string kAuth(protos::kGetInternalWorkingTokenPath);

// Shares one directory of certificates across the suite, while the environment override belongs to
// each test. The helpers build the server side (tls, script) and the client side (config) so that
// a test varies just the endpoint, the certificate or the trust file.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One set of certificates for the whole suite: openssl is slow.
    dir_ = new testing::TempDir;
    const std::string& d = dir_->path();
    std::string script =
        "set -e; cd '" + d + "'\n"
        "for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -keyout $ca.key -out $ca.pem -days 1 -subj /CN=$ca >/dev/null 2>&1; done; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj /CN=localhost >/dev/null 2>&1; "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 1 -extfile ext.cnf >/dev/null 2>&1; "
        "openssl x509 -req -in server.csr -CA other.pem -CAkey other.key -CAcreateserial -out other-server.pem "
        "-days 1 -extfile ext.cnf >/dev/null 2>&1; "
        "openssl x509 -req -in server.csr -CA " ZORBE_TEST_BUILTIN_ROOT_DIR "/root-ca.pem -CAkey "
        ZORBE_TEST_BUILTIN_ROOT_DIR "/root-ca.key -CAserial builtin.srl -CAcreateserial "
        "-out builtin-server.pem -days 1 -extfile ext.cnf >/dev/null 2>&1";
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before bash reads it. Running it from a file also avoids quoting its own single quotes again
    // for the shell.
    std::ofstream(*dir_ / "make-certs.sh") << script << "\n";
    // The script sends openssl's output to /dev/null and stops at the first failing step through
    // set -e, so this exit code is the sign that a certificate could not be made.
    ASSERT_EQ(std::system(("bash '" + d + "/make-certs.sh'").c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  // Runs before each test, so a test that points SSL_CERT_FILE elsewhere does not change the trust
  // the next one starts with.
  void SetUp() override { env_.set("SSL_CERT_FILE", path("ca.pem")); }

  static std::string path(const char* name) { return *dir_ / name; }
  // server.pem comes from "ca", other-server.pem from "other" and
  // builtin-server.pem from the built-in root of the test programs.
  static testing::FakeTls tls(const char* cert = "server.pem") { return {path(cert), path("server.key")}; }

  static FakeScript script() {
    FakeScript s;
    // An empty message is a valid encoding of a protobuf response with no fields set, which is
    // enough for purge_all() to succeed.
    s.add(kPurge, FakeAnswer::with_messages({""}));
    s.add(kAuth, FakeAnswer::auth(R"({"token": "w", "expires_in_s": 3600})"));
    return s;
  }

  static RemoteCallClientConfig config(std::string endpoint, bool use_tls) {
    RemoteCallClientConfig c;
    c.endpoint = std::move(endpoint);
    c.use_tls = use_tls;
    // Equal initial and maximum delays with a multiplier of 1.0 give a constant 10 ms between
    // polls.
    c.initial_poll_delay = Duration::from_millis(10);
    c.max_poll_delay = Duration::from_millis(10);
    c.poll_backoff_multiplier = 1.0;
    return c;
  }

  static testing::TempDir* dir_;
  testing::ScopedEnv env_;
};

testing::TempDir* TlsTest::dir_ = nullptr;

TEST_F(TlsTest, SchemeTable) {
  FakeServer secure(script(), tls());
  FakeServer plain(script());
  struct Case {
    std::string endpoint;
    bool use_tls;
    bool secure_server;
    bool connects;
  };
  const std::string s = secure.address();
  const std::string p = plain.address();
  const Case cases[] = {
      {"https://" + s, false, true, true},
      {s, true, true, true},
      {"HTTPS://" + s, false, true, true},
      {"grpc://" + s, true, true, false},  // another scheme is plaintext even with use_tls
      {"http://" + s, true, true, false},
      {s, false, true, false},
      {"http://" + p, true, false, true},
      {p, false, false, true},
      {"grpc://" + p, false, false, true},
      {"grpc://" + p, true, false, true},
      {"GRPC://" + p, true, false, true},
  };
  for (const auto& c : cases) {
    auto client = BlockingRemoteCallClient::connect(config(c.endpoint, c.use_tls));
    // A mismatch between client and server shows up in connect() itself, not at the first call.
    EXPECT_EQ(client.has_value(), c.connects) << c.endpoint << " use_tls=" << c.use_tls;
    if (client) {
      // Connecting alone does not prove that calls get through, so one real call is made on the
      // new client.
      EXPECT_TRUE(client->purge_all()) << c.endpoint;
    } else {
      EXPECT_EQ(client.error().to_string(), "transport error: transport error") << c.endpoint;
    }
  }
}

TEST_F(TlsTest, TrustComesFromTheCertificateFile) {
  FakeServer secure(script(), tls());
  // The server's certificate comes from "ca", so trusting "other" alone leaves its issuer unknown.
  // The variable changes after SetUp and still takes effect, so the file is chosen when
  // connecting.
  env_.set("SSL_CERT_FILE", path("other.pem"));
  auto untrusted = BlockingRemoteCallClient::connect(config("https://" + secure.address(), false));
  EXPECT_EQ(untrusted.error().kind(), Kind::kTransport);

  env_.set("SSL_CERT_FILE", path("missing.pem"));
  auto unreadable = BlockingRemoteCallClient::connect(config("https://" + secure.address(), false));
  EXPECT_EQ(unreadable.error().to_string(), "transport error: transport error");
  // Both attempts failed before any call was recorded by the server.
  EXPECT_TRUE(secure.calls().empty());
}

TEST_F(TlsTest, TrustsTheBuiltInRootsBesideTheCertificateFile) {
  // One server per issuer: the built-in root, the throwaway "ca", and "other", which no case below
  // trusts.
  FakeServer builtin(script(), tls("builtin-server.pem"));
  FakeServer private_ca(script(), tls());
  FakeServer neither(script(), tls("other-server.pem"));
  struct Case {
    const char* label;
    FakeServer* server;
    const char* cert_file;  // nullptr: unset
    bool connects;
  };
  // The file replaces the system store but not the built-in roots. With ca.pem set, both the
  // built-in and the private server are trusted; with the variable unset, the private one is
  // refused because its CA is in neither place. The last row shows that adding a file does not
  // turn verification off.
  const Case cases[] = {
      // A private CA in place of the system store keeps the built-in roots.
      {"built-in, private file", &builtin, "ca.pem", true},
      {"built-in, system store", &builtin, nullptr, true},
      {"private, private file", &private_ca, "ca.pem", true},
      {"private, system store", &private_ca, nullptr, false},
      {"neither", &neither, "ca.pem", false},
  };
  for (const auto& c : cases) {
    if (c.cert_file != nullptr) {
      env_.set("SSL_CERT_FILE", path(c.cert_file));
    } else {
      env_.unset("SSL_CERT_FILE");
    }
    auto client = BlockingRemoteCallClient::connect(config("https://" + c.server->address(), false));
    ASSERT_EQ(client.has_value(), c.connects) << c.label;
    if (client) {
      EXPECT_TRUE(client->purge_all()) << c.label;
    } else {
      EXPECT_EQ(client.error().kind(), Kind::kTransport) << c.label;
    }
  }
}

TEST_F(TlsTest, OtherSchemesPrepareTlsWhenAskedButConnectInPlaintext) {
  FakeServer plain(script());
  // Settings are prepared for grpc:// with use_tls, so unreadable trust
  // roots fail the connect although the connection would be plaintext.
  env_.set("SSL_CERT_FILE", path("missing.pem"));
  auto prepared = BlockingRemoteCallClient::connect(config("grpc://" + plain.address(), true));
  EXPECT_EQ(prepared.error().to_string(), "transport error: transport error");
  auto unprepared = BlockingRemoteCallClient::connect(config("grpc://" + plain.address(), false));
  ASSERT_TRUE(unprepared) << unprepared.error().to_string();
  EXPECT_TRUE(unprepared->purge_all());
  env_.set("SSL_CERT_FILE", path("ca.pem"));
  // With readable roots the prepared settings go unused: the server speaks plaintext and the
  // connection still succeeds.
  auto plaintext = BlockingRemoteCallClient::connect(config("grpc://" + plain.address(), true));
  ASSERT_TRUE(plaintext) << plaintext.error().to_string();
  EXPECT_TRUE(plaintext->purge_all());
}

TEST_F(TlsTest, ServiceAuthOverTls) {
  FakeServer secure(script(), tls());
  auto c = config("https://" + secure.address(), false);
  // The same fake acts as auth service and as call target, so both connections depend on the same
  // certificate.
  c.service_auth = ServiceAuthConfig{"https://" + secure.address(), "ex", {}, {}, {}};
  // The config is passed as a copy, since the second connect below uses it again.
  auto client = BlockingRemoteCallClient::connect(c);
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(client->purge_all());
  // "w" is the token from the scripted auth answer, so the header shows that the exchange result
  // reached the call.
  EXPECT_EQ(secure.calls(kPurge).at(0).values("authorization"), std::vector<std::string>{"Bearer w"});

  // An https auth endpoint that cannot be trusted fails the exchange.
  env_.set("SSL_CERT_FILE", path("other.pem"));
  auto untrusted = BlockingRemoteCallClient::connect(c);
  // Both the auth endpoint and the call endpoint are untrusted now; kServiceAuth rather than
  // kTransport shows that the exchange is the failure reported.
  EXPECT_EQ(untrusted.error().kind(), Kind::kServiceAuth);
}

// Keeps the "grpc" records it is given.
class GrpcLines : public platform::log::Sink {
 public:
  bool enabled(std::string_view target, platform::log::Level) const override { return target == "grpc"; }
  void write(const platform::log::Record& record) override {
    // Log lines may arrive on a thread other than the test's, so writing and reading share this
    // mutex.
    std::lock_guard lock(mutex_);
    // Makes an owned string, so the line stays valid after the record is gone.
    lines_.emplace_back(record.message);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while more lines arrive.
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(TlsTest, GrpcLogLinesGoToTheLoggingFacade) {
  FakeServer plain(script());
  // The test holds its own reference, so the lines can still be read after the sink is taken out
  // of the logging facade.
  auto sink = std::make_shared<GrpcLines>();
  platform::log::set_sink(sink);
  // A TLS client meets a plaintext server, so the handshake cannot complete and gRPC has something
  // to log.
  auto failed = BlockingRemoteCallClient::connect(config("https://" + plain.address(), false));
  // The sink is process-wide, so it is removed before the checks; a failing check then cannot
  // leave it installed for later tests.
  platform::log::set_sink(nullptr);
  EXPECT_EQ(failed.error().kind(), Kind::kTransport);
  bool handshake = false;
  for (const auto& line : sink->lines()) handshake = handshake || line.find("Handshake failed") != std::string::npos;
  // The count helps to tell two failures apart: 0 lines means nothing was forwarded, while more
  // means that no line held the expected words.
  EXPECT_TRUE(handshake) << sink->lines().size() << " lines";
}

}  // namespace
}  // namespace zorbe::remote_call
