// Files written whole, the terminal, and the program run as a child of itself (Windows).
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/os.h"

namespace kalibrex::os {

namespace {

// Only the numeric error code is given, with no system message text.
std::string ErrorText(DWORD code) { return "error " + std::to_string(code); }

std::string DirectoryOf(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  // Both separators count. A bare name such as "cfg.json" lives in ".".
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

std::string FileNameOf(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

bool WriteFileReplacing(const std::string& path, const std::string& content, std::string& error) {
  const std::string directory = DirectoryOf(path);
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  // CREATE_NEW fails on any existing name, a planted link included: the file is always our own new one.
  for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = directory + "\\." + FileNameOf(path) + "." + std::to_string(GetCurrentProcessId()) + "." +
                std::to_string(attempt);
    file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot create a file in " + directory + " (" + ErrorText(GetLastError()) + ")";
    return false;
  }
  DWORD written = 0;
  // A single WriteFile call must write every byte, and the flush must succeed, for ok to hold.
  const bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                  written == content.size() && FlushFileBuffers(file);
  // Read before CloseHandle, which can change the last error.
  const DWORD writeError = GetLastError();
  CloseHandle(file);
  if (!ok) {
    error = "cannot write " + temporary + " (" + ErrorText(writeError) + ")";
    DeleteFileA(temporary.c_str());
    return false;
  }
  // MoveFileEx replaces the name itself; a link or junction there is replaced, not followed.
  if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot rename " + temporary + " to " + path + " (" + ErrorText(GetLastError()) + ")";
    DeleteFileA(temporary.c_str());
    return false;
  }
  return true;
}

std::string MakeTemporaryDirectory() {
  char base[MAX_PATH + 1];
  // GetTempPathA ends the path with a backslash, so the name is appended directly. A length above
  // MAX_PATH means the path did not fit.
  const DWORD length = GetTempPathA(sizeof base, base);
  if (length == 0 || length > MAX_PATH) return std::string();
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string path = std::string(base) + "kalibrex-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount() + attempt);
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return std::string();
}

// _isatty also says yes for NUL and any other character device: only a console can answer.
bool StdinIsTerminal() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return input != nullptr && input != INVALID_HANDLE_VALUE && GetFileType(input) == FILE_TYPE_CHAR &&
         GetConsoleMode(input, &mode);
}

bool ReadStdinLine(std::string& line, const std::function<bool()>&) {
  line.clear();
  int c = 0;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
  // The \r of a CRLF line is dropped. Returns false at end of input when no newline came, even if
  // line holds text.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return c == '\n';
}

std::string ExecutablePath() {
  char buffer[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A length equal to the buffer size means the path was cut short, and that gives an empty
  // string.
  if (length == 0 || length >= sizeof buffer) return std::string();
  return std::string(buffer, length);
}

namespace {

// One argument quoted the way the C runtime splits a command line back into arguments.
std::string Quoted(const std::string& arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace

int RunProgramAndWait(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnvironment) {
  std::string commandLine = Quoted(program);
  for (const std::string& arg : args) commandLine += " " + Quoted(arg);

  // The extras are set on this process, whose environment the child inherits, and are put back
  // after CreateProcess.
  std::vector<std::string> saved;
  for (const std::string& extra : extraEnvironment) {
    const std::string name = extra.substr(0, extra.find('='));
    char old[32768];
    const DWORD had = GetEnvironmentVariableA(name.c_str(), old, sizeof old);
    // A variable that was not set is saved as name=, and the restore then deletes it.
    saved.push_back(had > 0 && had < sizeof old ? name + "=" + old : name + "=");
    SetEnvironmentVariableA(name.c_str(), extra.substr(extra.find('=') + 1).c_str());
  }

  // The handle is inheritable, and bInheritHandles is TRUE, so the child receives NUL as all three
  // standard streams.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = nul;
  startup.hStdError = nul;
  PROCESS_INFORMATION process{};
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  // CREATE_NO_WINDOW keeps a console child from opening a window. The program is given both as the
  // application name and, quoted, as the command line's first argument.
  const BOOL created = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &process);
  // The environment is put back whether or not the child started. The child already received its
  // own environment when it was created.
  for (const std::string& entry : saved) {
    const std::string name = entry.substr(0, entry.find('='));
    const std::string value = entry.substr(entry.find('=') + 1);
    SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str());
  }
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!created) return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL got = GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // -1 when the process could not be created or its exit code could not be read. Otherwise the
  // exit code is cast to int.
  return got ? static_cast<int>(code) : -1;
}

}  // namespace kalibrex::os
