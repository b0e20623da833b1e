// service_test.cpp: the readiness messages as a service manager receives them, on a
// datagram socket the test listens on, and silence outside a service manager.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "service.h"
#include "test_support.h"

namespace {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // The next datagram, or "" when none comes within the deadline.
  std::string Receive(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "";
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("NOTIFY_SOCKET"); }
  test_support::TempDir dir_;
};

TEST_F(ServiceTest, MessagesReachTheManagersSocket) {
  NotifySocket manager(dir_ / "notify");
  ASSERT_TRUE(manager.bound());
  setenv("NOTIFY_SOCKET", (dir_ / "notify").c_str(), 1);

  EXPECT_EQ(ServiceManaged(), 1);
  EXPECT_EQ(ServiceNotifyReady(), SERVICE_OK);
  EXPECT_EQ(manager.Receive(), "READY=1");
  EXPECT_EQ(ServiceNotifyStatus("cycle at 12:00: 3 sites, 3 agents"), SERVICE_OK);
  EXPECT_EQ(manager.Receive(), "STATUS=cycle at 12:00: 3 sites, 3 agents");
  EXPECT_EQ(ServiceNotifyStopping(), SERVICE_OK);
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
  // The variable stays, so a long run can report after every cycle.
  EXPECT_NE(getenv("NOTIFY_SOCKET"), nullptr);
}

TEST_F(ServiceTest, AStatusTextCannotForgeASecondAssignment) {
  NotifySocket manager(dir_ / "notify");
  ASSERT_TRUE(manager.bound());
  setenv("NOTIFY_SOCKET", (dir_ / "notify").c_str(), 1);
  EXPECT_EQ(ServiceNotifyStatus("site A\nREADY=1\tok"), SERVICE_OK);
  EXPECT_EQ(manager.Receive(), "STATUS=site A?READY=1?ok");
}

TEST_F(ServiceTest, OutsideAServiceManagerNothingIsSent) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(ServiceManaged(), 0);
  EXPECT_EQ(ServiceNotifyReady(), SERVICE_NOT_MANAGED);
  EXPECT_EQ(ServiceNotifyStatus("x"), SERVICE_NOT_MANAGED);
  EXPECT_EQ(ServiceNotifyStopping(), SERVICE_NOT_MANAGED);
}

TEST_F(ServiceTest, AManagerThatIsGoneIsAFailureNotASuccess) {
  setenv("NOTIFY_SOCKET", (dir_ / "nobody-listens").c_str(), 1);
  EXPECT_EQ(ServiceNotifyReady(), SERVICE_FAILED);
}

}  // namespace
