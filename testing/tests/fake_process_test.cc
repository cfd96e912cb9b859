/*
 * Runs real fakes as child processes and probes their ports with TCP connects.
 */
#include "zorbe/testing/fake_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace zorbe::testing {
namespace {

// True once a connection is made; no data is sent.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(FakeProcessTest, ServesUntilStopped) {
  FakeProcess first("http_fake.py");
  // Both run at once, so that stopping the first can be seen to leave the second serving.
  FakeProcess second("http_fake.py", {"--store"});
  EXPECT_NE(first.port(), second.port());
  EXPECT_TRUE(accepts(first.port()));
  first.stop();
  EXPECT_FALSE(accepts(first.port()));
  EXPECT_TRUE(accepts(second.port()));
  EXPECT_FALSE(accepts(closed_port()));
}

TEST(FakeProcessTest, AFakeThatDoesNotAnnounceAPortIsAnError) {
  try {
    FakeProcess broken("no_such_fake.py");
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    // python3 itself starts but finds no script, and its complaint goes to stderr; the line read
    // from stdout is empty, hence nothing after the colon.
    EXPECT_STREQ(e.what(), "no_such_fake.py did not start: ");
  }
}

}  // namespace
}  // namespace zorbe::testing
