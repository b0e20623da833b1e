// test_agent.cpp: the server agent the dispatch tests start in place of JBAGENT32.EXE
// (it is built under that name beside the tests). It does what it is told, then exits:
//
//   DISPATCH_AGENT_RECORD=<dir>    write <dir>/agent-<pid>.rec: "start <ns>", "arg <hex>"
//                                  for each argv entry, and "end <ns>" just before exit
//                                  (CLOCK_MONOTONIC nanoseconds)
//   DISPATCH_AGENT_RELEASE=<file>  wait until the file exists (at most 60 s, else exit 98)
//   DISPATCH_AGENT_SLEEP_MS=<n>    sleep n ms
//   DISPATCH_AGENT_EXIT=<n>        exit with n (default 0)
//
// When its first argument begins with "--", the same orders come from the command line
// instead (--record DIR --release FILE --sleep MS --exit N), for tests that start it
// directly.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Orders {
  std::string record;
  std::string release;
  long sleepMs = 0;
  int exitCode = 0;
};

long long Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string Hex(const char* text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    out += digits[*p >> 4];
    out += digits[*p & 15];
  }
  return out;
}

void Append(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(97);
  }
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(97);
  close(fd);
}

void SleepMs(long ms) {
  timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

Orders FromEnvironment() {
  Orders orders;
  if (const char* v = std::getenv("DISPATCH_AGENT_RECORD")) orders.record = v;
  if (const char* v = std::getenv("DISPATCH_AGENT_RELEASE")) orders.release = v;
  if (const char* v = std::getenv("DISPATCH_AGENT_SLEEP_MS")) orders.sleepMs = std::atol(v);
  if (const char* v = std::getenv("DISPATCH_AGENT_EXIT")) orders.exitCode = std::atoi(v);
  return orders;
}

Orders FromArguments(int argc, char** argv) {
  Orders orders;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--record")
      orders.record = value;
    else if (option == "--release")
      orders.release = value;
    else if (option == "--sleep")
      orders.sleepMs = std::atol(value);
    else if (option == "--exit")
      orders.exitCode = std::atoi(value);
  }
  return orders;
}

}  // namespace

int main(int argc, char** argv) {
  const Orders orders =
      argc > 1 && std::strncmp(argv[1], "--", 2) == 0 ? FromArguments(argc, argv) : FromEnvironment();
  std::string recordFile;
  if (!orders.record.empty()) {
    recordFile = orders.record + "/agent-" + std::to_string(getpid()) + ".rec";
    std::string text = "start " + std::to_string(Now()) + "\n";
    for (int i = 0; i < argc; ++i) text += "arg " + Hex(argv[i]) + "\n";
    Append(recordFile, text);
  }
  if (!orders.release.empty()) {
    const long long deadline = Now() + 60LL * 1000000000LL;
    while (access(orders.release.c_str(), F_OK) != 0) {
      if (Now() > deadline) {
        std::fprintf(stderr, "test agent: never released by %s\n", orders.release.c_str());
        return 98;
      }
      SleepMs(1);
    }
  }
  if (orders.sleepMs > 0) SleepMs(orders.sleepMs);
  if (!recordFile.empty()) Append(recordFile, "end " + std::to_string(Now()) + "\n");
  return orders.exitCode;
}
