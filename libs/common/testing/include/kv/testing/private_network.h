// Test support: moves the calling thread (call it before any other thread exists) (and every child it starts later) into
// a network namespace of its own with only the loopback interface up, so tests that
// open this user's fixed proxy and PAC ports neither collide with each other nor with
// a sidecar running on the machine. Needs root (CI runs as root); without it the test
// stays on the real network and relies on the ctest RESOURCE_LOCK user_ports.
#pragma once

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::testing {

inline bool enter_private_network() {
  static const bool entered = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return up;
  }();
  return entered;
}

}  // namespace kv::testing
