// test_support.cpp: the temporary directory, the file helpers and the child-process
// runner of test_support.h.
#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Abort(const char* what) {
  std::fprintf(stderr, "test_support: %s\n", what);
  std::abort();
}

// A test may leave read-only directories behind (to check refusals); open them up so
// that the directory can still go.
void MakeRemovable(const std::string& root) {
  std::error_code walk, ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  // Each directory is opened up when it is met, before the walk goes into it.
  for (auto it = fs::recursive_directory_iterator(root, walk);
       !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
}

}  // namespace

TempDir::TempDir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    ADD_FAILURE() << "no temporary directory: " << ec.message();
    return;
  }
  std::string pattern = (base / (std::string(program_invocation_short_name) + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a directory like " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    MakeRemovable(path_);
    fs::remove_all(path_, ec);
  }
}

const std::string& TempDir::path() const {
  if (path_.empty()) Abort("a temporary directory that could not be made was used");
  return path_;
}

std::string TempDir::operator/(const std::string& name) const { return path() + "/" + name; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string WithoutLines(const std::string& text, const std::string& prefix) {
  std::string kept;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, prefix.size(), prefix) != 0) kept.append(text, at, end - at);
    at = end;
  }
  return kept;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    ADD_FAILURE() << "cannot write " << bytes.size() << " bytes to " << path;
    return false;
  }
  return true;
}

Environment CurrentEnvironment(const EnvironmentChanges& changes) {
  Environment env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string name(text.substr(0, text.find('=')));
    if (changes.count(name) == 0) env.emplace_back(text);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

Environment SanitizerEnvironment() {
  Environment env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Appends what is ready on *fd to text; closes it at the end of the stream.
void Drain(int* fd, std::string* text) {
  char buffer[4096];
  const ssize_t n = ::read(*fd, buffer, sizeof buffer);
  if (n > 0) {
    text->append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    ::close(*fd);
    *fd = -1;
  }
}

class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const Environment& environment) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      return;
    }
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    spawnError_ = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
    if (spawnError_ != 0) {
      pid_ = -1;
      return;
    }
    // Through syscall(): this glibc's <sys/pidfd.h> does not declare it for C++.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Spawned() {
    for (int fd : {out_, err_, pidfd_})
      if (fd >= 0) ::close(fd);
    if (!reaped_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Reap(0);
    }
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  bool started() const { return pid_ > 0; }
  int spawnError() const { return spawnError_; }

  // Collects both outputs and the exit until all are in or the deadline passes;
  // false at the deadline.
  bool Collect(Clock::time_point deadline, ProgramResult* result) {
    while (out_ >= 0 || err_ >= 0 || !reaped_) {
      if (out_ < 0 && err_ < 0 && pidfd_ < 0) {
        // Without a process descriptor, look for the exit in short steps.
        if (Reap(WNOHANG)) break;
        if (MillisecondsLeft(deadline) == 0) return false;
        ::poll(nullptr, 0, 1);
        continue;
      }
      pollfd fds[3];
      nfds_t count = 0;
      for (int fd : {out_, err_, reaped_ ? -1 : pidfd_})
        if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
      const int ready = ::poll(fds, count, MillisecondsLeft(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == out_) {
          Drain(&out_, &result->out);
        } else if (fds[i].fd == err_) {
          Drain(&err_, &result->err);
        } else if (Reap(WNOHANG)) {
          ::close(pidfd_);
          pidfd_ = -1;
        }
      }
    }
    result->exitCode = DecodeStatus(status_);
    return true;
  }

  void Kill() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    Reap(0);
  }

  int status() const { return status_; }

 private:
  bool Reap(int flags) {
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status_, flags);
      if (r == pid_) {
        reaped_ = true;
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // Not ours to wait for any more (reaped elsewhere): nothing is left to collect.
        status_ = -1;
        reaped_ = true;
        return true;
      }
      return false;
    }
  }

  pid_t pid_ = -1;
  int spawnError_ = 0;
  int out_ = -1, err_ = -1, pidfd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

std::string Excerpt(const std::string& text) {
  constexpr size_t kRoom = 2000;
  return text.size() <= kRoom ? text : "..." + text.substr(text.size() - kRoom);
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const Environment& environment,
                         std::chrono::milliseconds deadline) {
  ProgramResult result;
  if (argv.empty()) {
    ADD_FAILURE() << "RunProgram needs at least the program's path";
    return result;
  }
  const Clock::time_point until = Clock::now() + deadline;
  Spawned child(argv, environment);
  if (!child.started()) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": "
                  << std::strerror(child.spawnError() != 0 ? child.spawnError() : errno);
    return result;
  }
  if (!child.Collect(until, &result)) {
    child.Kill();
    result.timedOut = true;
    result.exitCode = DecodeStatus(child.status());
    ADD_FAILURE() << argv[0] << " was still running after " << deadline.count()
                  << " ms and was killed\nstdout so far:\n"
                  << Excerpt(result.out) << "\nstderr so far:\n"
                  << Excerpt(result.err);
  }
  return result;
}

}  // namespace test_support
