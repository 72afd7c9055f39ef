// kalibrex-pack bundle: what a vendor hands to the person at the drive. A folder and a .tar.gz with the stamped
// program, the drive layer for real drives, the simulated one its --dry-run rehearses on, and a README; with a
// Windows build, a .zip of the same package in the Windows program.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "package/package.h"
#include "package/package_sanity.h"
#include "platform/sim-drive/sha256.h"
#include "platform/toolkit/printable_text.h"
#include "tools/packing/archive_writer.h"
#include "tools/packing/bundle_readme.h"
#include "tools/packing/cli_options.h"
#include "tools/packing/file_io.h"
#include "tools/packing/pack_commands.h"
#include "tools/packing/package_builder.h"
#include "tools/packing/program_package.h"
#include "tools/packing/stripped_program.h"

namespace kalibrex::pack {

const char* const kBundleHelp =
    "usage: kalibrex-pack bundle PROGRAM --out DIR [--layer FILE] [--windows-dir WDIR [--windows-layer FILE]]\n"
    "                        [--no-strip]\n"
    "\n"
    "Makes what the person at the drive unpacks and runs, from a PROGRAM stamped with its package:\n"
    "  DIR/              PROGRAM, libaspi-sg.so (the layer for real drives) and libkalibrex-fltk.so (its\n"
    "                    window) beside it, libaspi-sim.so (the simulated drives PROGRAM --dry-run rehearses\n"
    "                    on), and README.txt\n"
    "  DIR.tar.gz        that folder\n"
    "  DIR-windows.zip   only with --windows-dir: the Windows program of that build stamped with PROGRAM's\n"
    "                    package and named after PROGRAM, its wnaspi32.dll, sim\\wnaspi32.dll (the simulated\n"
    "                    drives, from WDIR/sim), and README.txt\n"
    "  SHA256SUMS        beside the archives: their SHA-256 sums, as sha256sum -c reads them (lines for\n"
    "                    other archives already in the file are kept)\n"
    "The Linux program, layers and window module are shipped stripped of symbol tables and debugging sections\n"
    "(binutils' strip); the package block is checked to be unchanged.\n"
    "\n"
    "Options:\n"
    "  --layer FILE          the Linux drive layer to ship (default: libaspi-sg.so beside kalibrex-pack, or in\n"
    "                        the lib/kalibrex folder of its installation; the window module comes from there)\n"
    "  --windows-dir WDIR    a Windows build holding kalibrex.exe, and wnaspi32.dll (the layer for real drives)\n"
    "                        in WDIR or in WDIR/real (where the Windows build puts it)\n"
    "  --windows-layer FILE  the Windows drive layer, when it is neither of those\n"
    "  --no-strip            ship the Linux program, layers and window module as they are\n"
    "The simulated layer is libaspi-sim.so where the default --layer is looked for, and WDIR/sim/wnaspi32.dll.\n"
    "\n"
    "Refused: a PROGRAM whose package its start-up check would refuse (an unstamped program, for one), a\n"
    "PROGRAM named like a file the bundle ships beside it (README.txt, libaspi-sg.so, libaspi-sim.so,\n"
    "libkalibrex-fltk.so, wnaspi32.dll), a drive layer that is the simulated one, a simulated layer that is\n"
    "not, and outputs that already exist (nothing is overwritten).\n";

namespace {

constexpr const char* kCommand = "bundle";
constexpr const char* kLayerName = "libaspi-sg.so";
// The program loads its window from this module; a program built without a window does not name it.
constexpr const char* kWindowModuleName = "libkalibrex-fltk.so";
constexpr const char* kWindowModuleMark = "KalibrexCreateWindowBackend";
// The program's --dry-run rehearses on it, beside the program (Linux) or in sim\ (Windows).
constexpr const char* kSimLayerName = "libaspi-sim.so";
constexpr const char* kSimFolder = "sim";
constexpr const char* kWindowsProgram = "kalibrex.exe";
constexpr const char* kWindowsLayer = "wnaspi32.dll";
constexpr const char* kReadme = "README.txt";
constexpr const char* kSums = "SHA256SUMS";
// Every build of the simulated layer reads its scenario from this variable; a real layer never names it.
constexpr const char* kSimulatedLayerMark = "KALIBREX_SIM_SCENARIO";

namespace fs = std::filesystem;

// A library beside kalibrex-pack (the build tree) or in its installation.
std::string DefaultLibrary(const char* name) {
  std::error_code error;
  const fs::path tool = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::string();
  for (const fs::path& candidate : {tool.parent_path() / name, tool.parent_path() / ".." / "lib" / "kalibrex" / name}) {
    if (fs::is_regular_file(candidate, error)) return candidate.lexically_normal().string();
  }
  return std::string();
}

bool StartsWith(const std::vector<std::uint8_t>& bytes, const std::string& magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

bool Contains(const std::vector<std::uint8_t>& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// A drive layer to ship: the right kind of file, and not the simulated drives (a user would "update" nothing).
bool ReadLayer(const std::string& path, const std::string& magic, const char* kind, std::vector<std::uint8_t>& bytes,
               std::string& problem) {
  if (!ReadWholeFile(path, kLibraryInput, bytes, problem)) return false;
  if (!StartsWith(bytes, magic)) {
    problem = path + ": not " + kind;
    return false;
  }
  if (Contains(bytes, kSimulatedLayerMark)) {
    problem = path + ": this is the simulated drive layer; ship the layer for real drives";
    return false;
  }
  return true;
}

// The simulated layer to ship: a real layer in its place would have the rehearsal send the update to real drives.
bool ReadSimulatedLayer(const std::string& path, const std::string& magic, const char* kind,
                        std::vector<std::uint8_t>& bytes, std::string& problem) {
  if (!ReadWholeFile(path, kLibraryInput, bytes, problem)) return false;
  if (!StartsWith(bytes, magic)) {
    problem = path + ": not " + kind;
    return false;
  }
  if (!Contains(bytes, kSimulatedLayerMark)) {
    problem = path + ": not the simulated drive layer, which --dry-run rehearses on";
    return false;
  }
  return true;
}

struct Outputs {
  std::string folder, tarGz, zip;
  std::vector<std::string> made;  // removed again when a later step fails

  void Undo() {
    std::error_code error;
    for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove_all(*it, error);
  }
};

struct Bundle {
  bool strip = true;
  std::string programName;
  std::vector<std::uint8_t> program, layer, simLayer, windowModule, readme;
  bool windows = false;
  std::vector<std::uint8_t> windowsProgram, windowsLayer, windowsSimLayer, windowsReadme;
};

bool Exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

// The program lies beside the bundle's own files, in the folder and in both archives: one name for two files
// would leave one of them, and an archive with two entries of that name. Windows compares names without case.
bool NameIsFree(const std::string& programName, std::string& problem) {
  const auto lower = [](std::string text) {
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
  };
  for (const char* taken : {kReadme, kLayerName, kSimLayerName, kWindowModuleName, kWindowsLayer}) {
    if (programName == taken || lower(WindowsName(programName)) == lower(taken) || lower(programName) == lower(taken)) {
      problem = "the program is named " + toolkit::Printable(programName) + ", like the bundle's own " + taken +
                " beside it; rename the program";
      return false;
    }
  }
  return true;
}

// The Windows build puts the layer for real drives into real/ and the simulated one into sim/.
std::string WindowsLayerIn(const fs::path& windowsDir) {
  std::error_code error;
  const fs::path beside = windowsDir / kWindowsLayer;
  if (fs::exists(fs::symlink_status(beside, error))) return beside.string();
  return (windowsDir / "real" / kWindowsLayer).string();
}

// Strips the program and checks that the package block came through: the marker once, the same bytes after it.
bool StripKeepingPackage(std::vector<std::uint8_t>& program, const std::vector<std::uint8_t>& stamp,
                         std::string& problem) {
  std::vector<std::uint8_t> stripped = program;
  if (!StripElf(stripped, StripKind::Program, problem)) return false;
  std::size_t marker = 0;
  if (!FindPackageMarker(stripped, marker, problem) ||
      !std::equal(stamp.begin(), stamp.end(), stripped.begin() + static_cast<std::ptrdiff_t>(marker + kMarkerSize))) {
    problem = "stripping the program changed its package block; bundle with --no-strip";
    return false;
  }
  program.swap(stripped);
  return true;
}

// The window module of the build the program comes from, when the program loads one.
bool CollectWindowModule(Bundle& b, std::string& problem) {
  if (!Contains(b.program, kWindowModuleName)) return true;
  const std::string path = DefaultLibrary(kWindowModuleName);
  if (path.empty()) {
    problem =
        std::string("no ") + kWindowModuleName + " (the program's window) beside kalibrex-pack or in its installation";
    return false;
  }
  if (!ReadWholeFile(path, kLibraryInput, b.windowModule, problem)) return false;
  if (!StartsWith(b.windowModule,
                  "\x7f"
                  "ELF") ||
      !Contains(b.windowModule, kWindowModuleMark)) {
    problem = path + ": not the program's window module";
    return false;
  }
  return !b.strip || StripElf(b.windowModule, StripKind::Library, problem);
}

bool Collect(const std::string& programPath, const CommandLine& line, Bundle& b, std::string& problem) {
  std::size_t marker = 0;
  if (!LoadProgramPackage(programPath, marker, problem)) return false;
  std::string why;
  if (!CheckPackageSanity(why)) {
    problem = programPath + ": the program would refuse its package at start (" + why + "); stamp it first";
    return false;
  }
  if (!ReadWholeFile(programPath, kProgramInput, b.program, problem)) return false;
  b.programName = fs::path(programPath).filename().string();
  if (!NameIsFree(b.programName, problem)) return false;
  const std::vector<std::uint8_t> stamp(
      b.program.begin() + static_cast<std::ptrdiff_t>(marker + kMarkerSize),
      b.program.begin() + static_cast<std::ptrdiff_t>(marker + kMarkerSize + kStampSize));
  if (b.strip && !StripKeepingPackage(b.program, stamp, problem)) return false;

  const PackageConfigValues config = DecodePackageConfig();
  // The README is text for a person: a model code or version holding control bytes is shown escaped, as the
  // program itself shows it.
  const ReadmeFacts facts{toolkit::Printable(b.programName), toolkit::Printable(PackageModelCode()),
                          toolkit::Printable(PackageTargetVersion()), config.SilentByDefault, config.WriteExitCodeFile};
  b.readme = Bytes(UserReadme(facts, ReadmeFor::Linux));

  const std::string layerPath = line.Has("layer") ? line.Value("layer") : DefaultLibrary(kLayerName);
  if (layerPath.empty()) {
    problem = std::string("no ") + kLayerName + " beside kalibrex-pack or in its installation; name one with --layer";
    return false;
  }
  if (!ReadLayer(layerPath,
                 "\x7f"
                 "ELF",
                 "an ELF shared library", b.layer, problem))
    return false;
  if (b.strip && !StripElf(b.layer, StripKind::Library, problem)) return false;
  const std::string simPath = DefaultLibrary(kSimLayerName);
  if (simPath.empty()) {
    problem = std::string("no ") + kSimLayerName + " beside kalibrex-pack or in its installation";
    return false;
  }
  if (!ReadSimulatedLayer(simPath,
                          "\x7f"
                          "ELF",
                          "an ELF shared library", b.simLayer, problem))
    return false;
  if (b.strip && !StripElf(b.simLayer, StripKind::Library, problem)) return false;
  if (!CollectWindowModule(b, problem)) return false;

  if (!line.Has("windows-dir")) return true;
  b.windows = true;
  const fs::path windowsDir = line.Value("windows-dir");
  std::vector<std::uint8_t> base;
  const std::string basePath = (windowsDir / kWindowsProgram).string();
  if (!ReadWholeFile(basePath, kProgramInput, base, problem)) return false;
  if (!StartsWith(base, "MZ")) {
    problem = basePath + ": not a Windows program";
    return false;
  }
  if (!StampProgram(base, stamp, b.windowsProgram, problem)) {
    problem = basePath + ": " + problem;
    return false;
  }
  const std::string dllPath = line.Has("windows-layer") ? line.Value("windows-layer") : WindowsLayerIn(windowsDir);
  if (!ReadLayer(dllPath, "MZ", "a Windows library", b.windowsLayer, problem)) return false;
  const std::string simDllPath = (windowsDir / kSimFolder / kWindowsLayer).string();
  if (!ReadSimulatedLayer(simDllPath, "MZ", "a Windows library", b.windowsSimLayer, problem)) return false;
  ReadmeFacts windowsFacts = facts;
  windowsFacts.program = WindowsName(b.programName);
  b.windowsReadme = Bytes(UserReadme(windowsFacts, ReadmeFor::Windows));
  return true;
}

// The folders above DIR that do not exist yet (dist/ in dist/my-kalibrex-D205), made and remembered for Undo.
bool MakeParents(Outputs& out, std::string& problem) {
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path parent = fs::path(out.folder).parent_path(); !parent.empty() && !fs::exists(parent, error);
       parent = parent.parent_path()) {
    missing.push_back(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, error)) {
      problem = it->string() + ": " + (error ? error.message() : "cannot be made");
      return false;
    }
    out.made.push_back(it->string());
  }
  return true;
}

bool Write(const Bundle& b, Outputs& out, std::string& problem) {
  std::error_code error;
  if (!MakeParents(out, problem)) return false;
  if (!fs::create_directory(out.folder, error)) {
    problem = out.folder + ": " + (error ? error.message() : "already exists");
    return false;
  }
  out.made.push_back(out.folder);
  constexpr fs::perms kRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  constexpr fs::perms kRead =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const fs::path folder = out.folder;
  if (!WriteWholeFile((folder / b.programName).string(), b.program, problem, kRun) ||
      !WriteWholeFile((folder / kLayerName).string(), b.layer, problem, kRead) ||
      !WriteWholeFile((folder / kSimLayerName).string(), b.simLayer, problem, kRead) ||
      !WriteWholeFile((folder / kReadme).string(), b.readme, problem, kRead)) {
    return false;
  }
  const std::string top = folder.filename().string();
  std::vector<ArchiveFile> linuxFiles = {{b.programName, &b.program, 0755},
                                         {kLayerName, &b.layer, 0644},
                                         {kSimLayerName, &b.simLayer, 0644},
                                         {"README.txt", &b.readme, 0644}};
  if (!b.windowModule.empty()) {
    if (!WriteWholeFile((folder / kWindowModuleName).string(), b.windowModule, problem, kRead)) return false;
    linuxFiles.push_back({kWindowModuleName, &b.windowModule, 0644});
  }
  if (!WriteArchive(out.tarGz, ArchiveFormat::TarGz, top, linuxFiles, problem)) return false;
  out.made.push_back(out.tarGz);
  if (!b.windows) return true;
  const std::vector<ArchiveFile> windowsFiles = {
      {WindowsName(b.programName), &b.windowsProgram, 0755},
      {kWindowsLayer, &b.windowsLayer, 0644},
      {std::string(kSimFolder) + "/", nullptr, 0755},
      {std::string(kSimFolder) + "/" + kWindowsLayer, &b.windowsSimLayer, 0644},
      {"README.txt", &b.windowsReadme, 0644}};
  if (!WriteArchive(out.zip, ArchiveFormat::Zip, top, windowsFiles, problem)) return false;
  out.made.push_back(out.zip);
  return true;
}

// SHA256SUMS beside the archives, as sha256sum writes it: lines already there for other archives stay.
bool WriteSums(const Bundle& b, const Outputs& out, std::string& problem) {
  const fs::path folder = fs::path(out.tarGz).parent_path();
  const std::string sums = (folder.empty() ? fs::path(kSums) : folder / kSums).string();
  std::vector<std::string> archives = {out.tarGz};
  if (b.windows) archives.push_back(out.zip);
  std::string text;
  std::error_code error;
  if (fs::exists(fs::symlink_status(sums, error))) {
    std::vector<std::uint8_t> old;
    if (!ReadWholeFile(sums, kProgramInput, old, problem)) return false;
    text.assign(old.begin(), old.end());
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  for (const std::string& archive : archives) {
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(archive, kProgramInput, bytes, problem)) return false;
    text += sim_drive::Sha256Hex(bytes) + "  " + fs::path(archive).filename().string() + "\n";
  }
  return WriteWholeFile(sums, std::vector<std::uint8_t>(text.begin(), text.end()), problem);
}

}  // namespace

std::string WindowsName(const std::string& programName) {
  const std::string suffix = ".exe";
  const bool has = programName.size() >= suffix.size() &&
                   programName.compare(programName.size() - suffix.size(), suffix.size(), suffix) == 0;
  return has ? programName : programName + suffix;
}

int RunBundle(std::span<const std::string> args) {
  constexpr std::array<OptionInfo, 6> kOptions = {{{"help", false},
                                                   {"out", true},
                                                   {"layer", true},
                                                   {"windows-dir", true},
                                                   {"windows-layer", true},
                                                   {"no-strip", false}}};
  CommandLine line;
  std::string problem;
  if (!line.Parse(args, kOptions, problem)) return Fail(kCommand, problem, kExitUsage);
  if (line.Has("help")) {
    std::fputs(kBundleHelp, stdout);
    return kExitOk;
  }
  if (line.Positional().size() != 1) return Fail(kCommand, "give exactly one PROGRAM", kExitUsage);
  if (line.Value("out").empty()) return Fail(kCommand, "--out DIR is required", kExitUsage);
  if (line.Has("windows-layer") && !line.Has("windows-dir")) {
    return Fail(kCommand, "--windows-layer goes with --windows-dir", kExitUsage);
  }

  std::string outPath = line.Value("out");
  while (outPath.size() > 1 && outPath.back() == '/') outPath.pop_back();
  const std::string top = fs::path(outPath).filename().string();
  if (top.empty() || top == "." || top == "..") return Fail(kCommand, "--out must name a new folder", kExitUsage);

  Outputs out{outPath, outPath + ".tar.gz", outPath + "-windows.zip", {}};
  Bundle bundle;
  bundle.strip = !line.Has("no-strip");
  if (!Collect(line.Positional()[0], line, bundle, problem)) return Fail(kCommand, problem, kExitRefused);
  for (const std::string& path : {out.folder, out.tarGz, out.zip}) {
    if ((path != out.zip || bundle.windows) && Exists(path)) {
      return Fail(kCommand, path + " already exists; nothing was written", kExitRefused);
    }
  }
  if (!Write(bundle, out, problem) || !WriteSums(bundle, out, problem)) {
    out.Undo();
    return Fail(kCommand, problem, kExitRefused);
  }
  std::printf("%s/\n%s\n", out.folder.c_str(), out.tarGz.c_str());
  if (bundle.windows) std::printf("%s\n", out.zip.c_str());
  const fs::path sumsFolder = fs::path(out.tarGz).parent_path();
  std::printf("%s\n", (sumsFolder.empty() ? fs::path(kSums) : sumsFolder / kSums).string().c_str());
  return kExitOk;
}

}  // namespace kalibrex::pack
