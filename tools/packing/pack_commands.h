// The subcommands of kalibrex-pack. Each takes the words after its name, prints errors to standard error and
// returns the process exit code.
#pragma once

#include <span>
#include <string>

namespace kalibrex::pack {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // bad values, bad input files, a package the program would refuse
inline constexpr int kExitUsage = 2;    // unknown options, missing or malformed arguments
// show: the program carried would refuse its package at start (998, or 259 for ranges of zeros).
inline constexpr int kExitProgramRefuses = 3;
// show: the program accepts its package, but some drive it is meant for could never be updated by it (a
// container segment that fails its checksum or decodes short, a model code no flow knows...). extract: the
// decode of the segment asked for stops early.
inline constexpr int kExitNeverUpdates = 4;

int RunBuild(std::span<const std::string> args);
int RunShow(std::span<const std::string> args);
int RunExtract(std::span<const std::string> args);
int RunDemoImage(std::span<const std::string> args);
int RunCompress(std::span<const std::string> args);
int RunBundle(std::span<const std::string> args);
int RunModels(std::span<const std::string> args);

// Help texts, printed by --help and after usage errors.
extern const char* const kBuildHelp;
extern const char* const kShowHelp;
extern const char* const kExtractHelp;
extern const char* const kDemoImageHelp;
extern const char* const kCompressHelp;
extern const char* const kBundleHelp;
extern const char* const kModelsHelp;

// The Windows program's name for a program called `programName`: the name with ".exe" (kept when it has it).
std::string WindowsName(const std::string& programName);

// "kalibrex-pack <command>: <message>" on standard error; returns `code`.
int Fail(const char* command, const std::string& message, int code);

}  // namespace kalibrex::pack
