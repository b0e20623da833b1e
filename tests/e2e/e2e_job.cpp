// e2e_job: a job program for the end-to-end tests, run by the real agent from a job's
// command. It does what its options say, in this order, and nothing else:
//
//   --record FILE    append "start <job id> <pid> <parent pid> <monotonic ns>" to FILE
//                    first, and "end <job id> <pid> <monotonic ns>" just before exiting,
//                    each as one write(2) to a file opened O_APPEND, so that the lines
//                    of jobs running at once never mix. The clock is CLOCK_MONOTONIC,
//                    the tests' std::chrono::steady_clock.
//   --wait-for FILE  wait (polling every 5 ms, at most 60 s) until FILE exists
//   --sleep-ms N     sleep N milliseconds
//   --kill-parent    kill the parent (the agent that runs this job) with SIGKILL and
//                    wait until it is gone, as a crashing agent would leave its job
//   --rc N           the exit code (0 to 255), which the agent records as the return
//                    code since this program sets none through TELVAROLOG32
//
// Bad options: one line on standard error, exit code 64. A wait that times out: 65.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kBadOptions = 64;
constexpr int kWaitTimedOut = 65;

long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool AppendLine(const std::string& file, const std::string& line) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok;
}

bool Number(const char* text, long max, long* value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record, waitFor;
  long sleepMs = 0, rc = 0;
  bool killParent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--record" && hasValue) {
      record = argv[++i];
    } else if (option == "--wait-for" && hasValue) {
      waitFor = argv[++i];
    } else if (option == "--sleep-ms" && hasValue && Number(argv[i + 1], 600000, &sleepMs)) {
      ++i;
    } else if (option == "--rc" && hasValue && Number(argv[i + 1], 255, &rc)) {
      ++i;
    } else if (option == "--kill-parent") {
      killParent = true;
    } else {
      std::fprintf(stderr, "e2e_job: bad option \"%s\"\n", argv[i]);
      return kBadOptions;
    }
  }
  const char* id = std::getenv("TELVARO_JOB_ID");
  const std::string job = id != nullptr ? id : "-";
  if (!record.empty() &&
      !AppendLine(record, "start " + job + " " + std::to_string(getpid()) + " " +
                              std::to_string(getppid()) + " " + std::to_string(MonotonicNs()) + "\n"))
    return kBadOptions;
  if (!waitFor.empty()) {
    const long long deadline = MonotonicNs() + 60LL * 1000000000LL;
    while (access(waitFor.c_str(), F_OK) != 0) {
      if (MonotonicNs() > deadline) return kWaitTimedOut;
      SleepMs(5);
    }
  }
  if (sleepMs > 0) SleepMs(sleepMs);
  if (killParent) {
    const pid_t parent = getppid();
    kill(parent, SIGKILL);
    // Orphaned, this process is adopted by another; then the agent is gone.
    const long long deadline = MonotonicNs() + 60LL * 1000000000LL;
    while (getppid() == parent) {
      if (MonotonicNs() > deadline) return kWaitTimedOut;
      SleepMs(1);
    }
  }
  if (!record.empty() &&
      !AppendLine(record, "end " + job + " " + std::to_string(getpid()) + " " + std::to_string(MonotonicNs()) + "\n"))
    return kBadOptions;
  return static_cast<int>(rc);
}
