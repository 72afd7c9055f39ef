// kx-desktop DESKTOP PROGRAM [ARGUMENT...]: runs PROGRAM on the named desktop (made if need be) with this
// program's standard handles and returns its exit code.
//
// Windows looks for a window by its title only among the windows of the caller's desktop. The Windows tests
// share one Wine session; each windowed run gets a desktop of its own, so that copies started by different
// tests never see each other's windows, while the copies of one test share theirs.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// One argument as the C runtime will split it again: quoted, with its backslashes and quotes escaped.
std::string Quoted(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kx-desktop DESKTOP PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  HDESK desktop = CreateDesktopA(argv[1], nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (!desktop) {
    std::fprintf(stderr, "kx-desktop: cannot make the desktop %s (error %lu)\n", argv[1], GetLastError());
    return 2;
  }
  std::string commandLine;
  for (int i = 2; i < argc; ++i) commandLine += (i > 2 ? " " : "") + Quoted(argv[i]);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = argv[1];
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "kx-desktop: cannot start %s (error %lu)\n", argv[2], GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
