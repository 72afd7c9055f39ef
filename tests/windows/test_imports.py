"""The oldest Windows the programs start on is Windows 7 (README, Windows). Wine exports every function whatever
version it plays, so only the import tables can show it: every function that kalibrex.exe, kalibrex-demo.exe and
both wnaspi32.dll import must be one that Windows 7 has. Read with MinGW's objdump, no Wine needed."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))

from kx import BUILD_DIR  # noqa: E402

OBJDUMP = "i686-w64-mingw32-objdump"
BINARIES = ["kalibrex.exe", "kalibrex-demo.exe", os.path.join("sim", "wnaspi32.dll"),
            os.path.join("real", "wnaspi32.dll")]

# What Windows 7 (SP1) exports, per DLL, as far as these programs may need it: each name checked against the
# "Minimum supported client" of Microsoft's documentation (Windows 7 or older). A new import must be added here
# only after that check; a function that came later (GetTickCount64 was Vista's; GetSystemTimePreciseAsFileTime
# is Windows 8's) needs a fallback looked up at run time instead.
WINDOWS_7 = {
    "KERNEL32.DLL": """
        AddVectoredExceptionHandler CloseHandle CreateDirectoryA CreateEventA CreateFileA CreateFileW
        CreateProcessA DeleteFileA FlushFileBuffers GetConsoleMode GetExitCodeProcess GetStdHandle GetTempPathA
        MoveFileExA SetEnvironmentVariableA WriteFile
        CreateHardLinkW CreateMutexA CreateSemaphoreA CreateThread DeleteCriticalSection DeleteFileW
        DeviceIoControl DuplicateHandle EnterCriticalSection FileTimeToSystemTime FindFirstVolumeW
        FindNextVolumeW FindVolumeClose FormatMessageA FreeLibrary FreeLibraryAndExitThread GetCurrentProcess
        GetCurrentProcessId GetCurrentThread GetCurrentThreadId GetDiskFreeSpaceExW GetEnvironmentVariableA
        GetFileAttributesA GetFileAttributesW GetFileInformationByHandle GetFileSizeEx GetFileType GetFinalPathNameByHandleA GetFullPathNameA
        GetFullPathNameW GetHandleInformation GetLastError GetModuleFileNameA GetModuleHandleA GetModuleHandleExA
        GetModuleHandleW GetProcAddress GetProcessAffinityMask GetProcessTimes GetStartupInfoA GetSystemDirectoryA
        GetSystemTimeAdjustment GetSystemTimeAsFileTime GetTempPathW GetThreadContext GetThreadPriority
        GetThreadTimes GetTickCount GetTickCount64 GetVersionExA GetVolumeInformationW InitializeCriticalSection
        IsDBCSLeadByteEx IsDebuggerPresent LeaveCriticalSection LoadLibraryA LoadLibraryExA LoadLibraryW LocalFree
        MoveFileExW MultiByteToWideChar OpenProcess OutputDebugStringA QueryPerformanceCounter
        QueryPerformanceFrequency RaiseException ReleaseSemaphore RemoveDirectoryW RemoveVectoredExceptionHandler
        ResetEvent ResumeThread SetEndOfFile SetEvent SetFilePointer SetLastError SetProcessAffinityMask SetProcessShutdownParameters
        SetSystemTime SetThreadContext SetThreadExecutionState SetThreadPriority SetUnhandledExceptionFilter Sleep
        SuspendThread TlsAlloc TlsGetValue TlsSetValue TryEnterCriticalSection VirtualProtect VirtualQuery
        WaitForMultipleObjects WaitForSingleObject WideCharToMultiByte
    """,
    "USER32.DLL": """
        AdjustWindowRectEx BeginPaint CallWindowProcA CreateWindowExA DefWindowProcA DispatchMessageA DrawEdge
        DrawFocusRect DrawFrameControl DrawTextA EnableWindow EndPaint FillRect FindWindowA GetAncestor
        GetClassNameA GetClientRect GetDC GetLastActivePopup GetMessageA GetParent GetPropA GetSysColor
        GetSysColorBrush GetSystemMetrics GetThreadDesktop GetUserObjectInformationA GetWindow GetWindowLongA
        GetWindowRect GetWindowTextA InflateRect InvalidateRect IsDialogMessageA IsIconic IsWindowEnabled
        IsWindowVisible KillTimer LoadCursorA LoadIconA MapWindowPoints MessageBoxA OffsetRect PeekMessageA
        PostMessageA PostQuitMessage PtInRect RegisterClassExA ReleaseDC RemovePropA SendMessageA
        SetForegroundWindow SetPropA SetTimer SetWindowLongA SetWindowPos SetWindowTextA ShowWindow
        ShutdownBlockReasonCreate ShutdownBlockReasonDestroy TranslateMessage
    """,
    "GDI32.DLL": """
        BitBlt CreateCompatibleBitmap CreateCompatibleDC CreateFontA DeleteDC DeleteObject GetObjectA
        GetTextFaceA GetTextMetricsA SelectObject SetBkColor SetBkMode SetPixelV SetTextColor
    """,
    "COMCTL32.DLL": "InitCommonControlsEx",
    # The system's own C runtime, as Windows 7 ships it.
    "MSVCRT.DLL": """
        fgetc gmtime
        __getmainargs __initenv __mb_cur_max __p__acmdln __p__commode __p__fmode __set_app_type __setusermatherr
        _amsg_exit _beginthreadex _cexit _close _endthreadex _errno _fdopen _fileno _findclose _fstat64
        _get_osfhandle _initterm _iob _isatty _lock _lseeki64 _onexit _open_osfhandle _read _setjmp3 _strdup
        _stricmp _telli64 _ultoa _unlock _wchdir _wchmod _wfindfirst _wfindnext _wfopen _wfullpath _wgetcwd
        _wmkdir _wopen _write _wstat64 _wutime abort atoi calloc exit fclose fflush fopen fprintf fputc fputs
        free fwrite getc getenv isalpha islower isspace isupper iswctype isxdigit localeconv longjmp malloc
        memchr memcmp memcpy memmove memset printf realloc remove setlocale setvbuf signal strchr strcmp strcoll
        strerror strftime strlen strncmp strtol strtoul strxfrm tolower towlower towupper ungetc vfprintf wcscat
        wcscmp wcscoll wcscpy wcsftime wcslen wcsxfrm
    """,
}
WINDOWS_7 = {dll: set(names.split()) for dll, names in WINDOWS_7.items()}


def imports(path):
    """{DLL (upper case): {function names}} from the file's import table."""
    if not shutil.which(OBJDUMP):
        raise AssertionError(f"{OBJDUMP} is not installed (binutils-mingw-w64-i686): run scripts/install-deps.sh")
    dump = subprocess.run([OBJDUMP, "-p", path], stdout=subprocess.PIPE, check=True, timeout=60).stdout.decode()
    table, dll = {}, None
    for line in dump.splitlines():
        if line.strip().startswith("DLL Name:"):
            dll = line.split(":", 1)[1].strip().upper()
            table.setdefault(dll, set())
        elif dll and line.startswith("\t") and len(line.split()) == 3 and line.split()[1].isdigit():
            table[dll].add(line.split()[2])  # "\t<hint-table address>\t <hint>  <name>"
    return table


class MinimumWindowsVersion(unittest.TestCase):
    def test_every_imported_function_exists_on_windows_7(self):
        for name in BINARIES:
            with self.subTest(name):
                table = imports(os.path.join(BUILD_DIR, name))
                self.assertTrue(table.get("KERNEL32.DLL"), "no import table read")
                for dll, functions in table.items():
                    self.assertIn(dll, WINDOWS_7, f"{name} imports from {dll}, which the table does not cover")
                    self.assertEqual(set(), functions - WINDOWS_7[dll], f"{name}: not on Windows 7 in {dll}")

    def test_the_reader_sees_the_imports_that_set_the_floor(self):
        # What makes Windows 7 (not XP) the floor must show up, or the check above could pass by reading nothing.
        table = imports(os.path.join(BUILD_DIR, "kalibrex.exe"))
        self.assertIn("GetTickCount64", table["KERNEL32.DLL"])
        self.assertIn("MessageBoxA", table["USER32.DLL"])
        self.assertIn("DeviceIoControl", imports(os.path.join(BUILD_DIR, "real", "wnaspi32.dll"))["KERNEL32.DLL"])


if __name__ == "__main__":
    unittest.main()
