// jbq_identity_wintest.cpp: the agent identity of the queue library on Windows, run
// under Wine (or on Windows) by the Windows build's checks. Exits 0 when every check
// holds, 1 otherwise, printing one line per check.
//
//   jbq_identity_wintest.exe            the checks
//   jbq_identity_wintest.exe --child    (started by the checks) writes its identity to
//                                       standard output, then waits for standard input
//                                       to close and exits
#include "win32.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "jbq.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

bool SameMachineAndProcess(const JBQAgentIdentity& a, const JBQAgentIdentity& b) {
  return a.pid == b.pid && a.startTime == b.startTime && std::strcmp(a.bootId, b.bootId) == 0 &&
         std::strcmp(a.host, b.host) == 0 && std::strcmp(a.machineId, b.machineId) == 0;
}

bool IsHexToken(const char* token) {
  if (std::strlen(token) != 32) return false;
  for (const char* p = token; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

int RunChild() {
  JBQAgentIdentity self{};
  if (JBQMakeAgentIdentity(&self) != JBQ_OK) return 2;
  DWORD written = 0;
  if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &self, sizeof self, &written, nullptr) ||
      written != sizeof self)
    return 3;
  char byte;
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &read, nullptr) && read != 0) {
  }
  return 0;
}

// A child of this program that has told its identity and runs until its input closes.
struct Child {
  PROCESS_INFORMATION process{};
  HANDLE input = nullptr;   // our end of its standard input
  HANDLE output = nullptr;  // our end of its standard output
  JBQAgentIdentity identity{};

  bool Start() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &input, &inherit, 0)) return false;
    if (!CreatePipe(&output, &childOut, &inherit, 0)) return false;
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
    char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, sizeof program);
    std::string command = std::string("\"") + program + "\" --child";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    const BOOL started = CreateProcessA(program, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!started) return false;
    DWORD got = 0, read = 0;
    char* into = reinterpret_cast<char*>(&identity);
    while (got < sizeof identity &&
           ReadFile(output, into + got, sizeof identity - got, &read, nullptr) && read != 0)
      got += read;
    return got == sizeof identity;
  }

  // Closes its input, so that it exits, and waits for it; the process handle stays open.
  bool End() {
    CloseHandle(input);
    input = nullptr;
    DWORD code = 1;
    return WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0 &&
           GetExitCodeProcess(process.hProcess, &code) && code == 0;
  }

  void Release() {
    if (input != nullptr) CloseHandle(input);
    if (output != nullptr) CloseHandle(output);
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    input = output = process.hProcess = process.hThread = nullptr;
  }
};

std::string Judged(const JBQAgentIdentity& claim, const JBQAgentIdentity& self) {
  const char* why = nullptr;
  const uint16_t state = JBQAgentState(&claim, &self, &why);
  std::string text = state == JBQ_AGENT_ALIVE  ? "alive"
                     : state == JBQ_AGENT_GONE ? "gone"
                     : state == JBQ_AGENT_UNKNOWN ? "unknown"
                                                  : "?";
  if (why != nullptr) text += std::string(": ") + why;
  return text;
}

void CheckJudged(const JBQAgentIdentity& claim, const JBQAgentIdentity& self, const char* expected,
                 const char* what) {
  const std::string judged = Judged(claim, self);
  Check(judged == expected, std::string(what) + " -> " + judged);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--child") == 0) return RunChild();

  JBQAgentIdentity first{}, second{};
  Check(JBQMakeAgentIdentity(&first) == JBQ_OK, "this process's identity is made");
  Check(JBQMakeAgentIdentity(&second) == JBQ_OK, "it is made a second time");
  Check(SameMachineAndProcess(first, second),
        "both name the same process, boot and machine (pid " + std::to_string(first.pid) +
            ", start " + std::to_string(first.startTime) + ", boot " + first.bootId +
            ", machine " + first.machineId + ")");
  Check(first.pid == GetCurrentProcessId(), "the pid is this process's");
  Check(first.startTime != 0, "the start time is known");
  Check(first.bootId[0] != '\0', "the boot id is not empty");
  Check(first.host[0] != '\0', std::string("the computer name is not empty: ") + first.host);
  char computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = sizeof computer;
  Check(GetComputerNameA(computer, &length) && std::strcmp(computer, first.host) == 0,
        "the host is the computer name");
  Check(first.machineId[0] != '\0', "the machine id is not empty");
  Check(IsHexToken(first.token) && IsHexToken(second.token),
        std::string("tokens are 32 hexadecimal digits: ") + first.token);
  Check(std::strcmp(first.token, second.token) != 0,
        std::string("two tokens differ: ") + second.token);

  // One process is one agent: a second identity of it makes the first one stale.
  CheckJudged(first, second, "gone: the claim names this process under an earlier identity",
              "this process under an earlier identity");
  CheckJudged(first, first, "alive", "the very same identity");

  Child child;
  const bool started = child.Start();
  Check(started, "a child started and told its identity");
  if (started) {
    Check(child.identity.pid == child.process.dwProcessId, "the child's identity has its pid");
    Check(std::strcmp(child.identity.bootId, first.bootId) == 0 &&
              std::strcmp(child.identity.machineId, first.machineId) == 0,
          "the child sees the same boot and machine");
    Check(child.identity.startTime >= first.startTime, "the child started after this process");
    CheckJudged(child.identity, first, "alive", "a live child");

    JBQAgentIdentity reused = child.identity;
    reused.startTime += 1;
    CheckJudged(reused, first, "gone: the agent's process id now belongs to another process",
                "a live child's pid with another start time");
    JBQAgentIdentity rebooted = child.identity;
    std::snprintf(rebooted.bootId, sizeof rebooted.bootId, "%s", "another-boot");
    CheckJudged(rebooted, first, "gone: the machine has been restarted since the agent took the job",
                "a live child's identity from another boot");
    JBQAgentIdentity elsewhere = child.identity;
    std::snprintf(elsewhere.machineId, sizeof elsewhere.machineId, "%s", "another-machine");
    CheckJudged(elsewhere, first, "unknown", "a live child's identity on another machine");

    Check(child.End(), "the child ended with exit code 0");
    // The process object outlives the process while a handle to it is open (ours).
    CheckJudged(child.identity, first, "gone: the agent's process has ended",
                "an ended child, its handle still open");
    child.Release();
    CheckJudged(child.identity, first, "gone: the agent's process has ended",
                "an ended child, every handle closed");
  }
  child.Release();

  std::printf("%s: %d check(s) failed\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures == 0 ? 0 : 1;
}
