// agent_job: a job program for the agent's tests, run by the agent from its command.
//   agent_job env            prints "agentsdir=<v>;id=<v>;db=<v>" (empty when unset)
//   agent_job exit <n>       exits with n, setting no return code of its own
//   agent_job wait <dir>     appends its job id to <dir>/started, then waits (polling,
//                            at most 60 s) until <dir>/release exists; exits 0
//   agent_job sigpipe        exits 0 when SIGPIPE has its default handling, 1 when not
//   agent_job stdin          reads its standard input to the end; exits 0
//   agent_job write <o> <e>  writes o bytes to standard output and e bytes to standard
//                            error, each the stream's pattern (OutputPattern below); exits 0
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// Writes `total` bytes of the pattern of "write": byte i is the i % 10-th character of
// line i / 10, each line its number in nine digits and a newline, so that every
// stretch of the stream shows where it came from.
bool WritePattern(int fd, unsigned long long total) {
  char line[10] = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '\n'};
  std::string chunk;
  unsigned long long done = 0;
  while (done < total) {
    chunk.clear();
    while (chunk.size() < (1u << 20) && done + chunk.size() < total) {
      const size_t take = static_cast<size_t>(std::min<unsigned long long>(10, total - done - chunk.size()));
      chunk.append(line, take);
      for (int d = 8; d >= 0 && ++line[d] > '9'; --d) line[d] = '0';
    }
    const char* data = chunk.data();
    size_t length = chunk.size();
    while (length != 0) {
      const ssize_t n = write(fd, data, length);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    done += chunk.size();
  }
  return true;
}

int main(int argc, char** argv) {
  auto value = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  if (argc == 2 && std::strcmp(argv[1], "env") == 0) {
    std::printf("agentsdir=%s;id=%s;db=%s\n", value("agentsdir").c_str(),
                value("TELVARO_JOB_ID").c_str(), value("TELVARO_JOB_DB").c_str());
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "sigpipe") == 0) {
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    return current.sa_handler == SIG_DFL ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "stdin") == 0) {
    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
    const unsigned long long out = std::strtoull(argv[2], nullptr, 10);
    const unsigned long long err = std::strtoull(argv[3], nullptr, 10);
    return WritePattern(1, out) && WritePattern(2, err) ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "wait") == 0) {
    const std::string dir = argv[2];
    const std::string line = value("TELVARO_JOB_ID") + "\n";
    const int fd = open((dir + "/started").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    close(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access((dir + "/release").c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return 4;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  return 2;
}
