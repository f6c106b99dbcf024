/*
 * Checks session_bus_missing against three folders: one holding a Unix socket bound as "bus", one
 * holding a plain file of that name, and one that does not exist; the address is unset, empty or
 * given.
 */
#include "app/src/shell/session_bus.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tests/testing/test_dir.hpp"

namespace lv::app {
namespace {

TEST(SessionBus, MissingOnlyWithoutAddressAndWithoutTheRuntimeSocket) {
  const auto dir = lv::testing::fresh_test_dir("session_bus");
  const auto with_socket = dir / "with", with_file = dir / "file";
  std::filesystem::create_directories(with_socket);
  std::filesystem::create_directories(with_file);
  std::ofstream(with_file / "bus") << "not a socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (with_socket / "bus").string();
  // sun_path is a fixed array, so the test stops rather than bind a path that has been cut short.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  // The +1 copies the terminating null.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A given address is enough, and the runtime folder is not looked at.
  EXPECT_FALSE(session_bus_missing("unix:path=/run/user/1000/bus", nullptr));
  EXPECT_FALSE(session_bus_missing(nullptr, with_socket.c_str()));
  // An empty address counts as unset, so the socket decides.
  EXPECT_FALSE(session_bus_missing("", with_socket.c_str()));
  EXPECT_TRUE(session_bus_missing(nullptr, nullptr));
  EXPECT_TRUE(session_bus_missing("", ""));
  EXPECT_TRUE(session_bus_missing(nullptr, with_file.c_str()));
  EXPECT_TRUE(session_bus_missing(nullptr, (dir / "missing").c_str()));
  ::close(fd);
}

}  // namespace
}  // namespace lv::app
