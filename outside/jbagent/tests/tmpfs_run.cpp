// tmpfs_run <dir> <size> <program> [args...]: runs the program in a mount namespace of
// its own where a tmpfs of <size> (as mount(8) takes it: 512k) lies on <dir>, so that a
// test can fill a file system without touching the machine's. Mounts are made private
// first, so nothing reaches the machine's namespace; the tmpfs goes with the last
// process of the namespace. Without the privilege to mount, a user namespace is tried.
// Exit code: the program's; 77 (one line on standard error) when the namespace or the
// mount is refused; 70 when the program cannot be run.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mount.h>

namespace {

constexpr int kRefused = 77;

bool WriteText(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A mount namespace of our own; in a user namespace that maps us when we may not mount.
bool EnterNamespace(std::string* why) {
  if (unshare(CLONE_NEWNS) == 0) return true;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    *why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  WriteText("/proc/self/setgroups", "deny");
  if (!WriteText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    *why = "the user namespace cannot map this user";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tmpfs_run <dir> <size> <program> [args...]\n");
    return 64;
  }
  std::string why;
  if (!EnterNamespace(&why)) {
    std::fprintf(stderr, "tmpfs_run: no mount namespace: %s\n", why.c_str());
    return kRefused;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "tmpfs_run: mounts cannot be made private: %s\n", std::strerror(errno));
    return kRefused;
  }
  const std::string options = std::string("size=") + argv[2];
  if (mount("tmpfs", argv[1], "tmpfs", 0, options.c_str()) != 0) {
    std::fprintf(stderr, "tmpfs_run: tmpfs on %s refused: %s\n", argv[1], std::strerror(errno));
    return kRefused;
  }
  execvp(argv[3], argv + 3);
  std::fprintf(stderr, "tmpfs_run: %s: %s\n", argv[3], std::strerror(errno));
  return 70;
}
