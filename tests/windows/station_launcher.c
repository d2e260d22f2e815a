/* Runs a command in a window station of its own, which no screen shows (as a service's session,
 * or a task that runs whether its user is logged on or not, sees it), with this program's
 * standard handles, and exits with its exit status:
 *   station_launcher.exe STATION COMMAND_LINE
 * Prints the station's UOI_FLAGS to stderr first, so that a test can tell that it is not
 * visible. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fwprintf(stderr, L"usage: station_launcher.exe STATION COMMAND_LINE\n");
        return 120;
    }
    HWINSTA station = CreateWindowStationW(argv[1], 0, WINSTA_ALL_ACCESS, NULL);
    if (station == NULL) {
        fwprintf(stderr, L"station_launcher: CreateWindowStation: error %lu\n", GetLastError());
        return 121;
    }
    HWINSTA own = GetProcessWindowStation();
    SetProcessWindowStation(station);
    HDESK desktop = CreateDesktopW(L"Default", NULL, NULL, 0, GENERIC_ALL, NULL);
    USEROBJECTFLAGS flags = {0};
    DWORD size = 0;
    GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &size);
    SetProcessWindowStation(own);
    if (desktop == NULL) {
        fwprintf(stderr, L"station_launcher: CreateDesktop: error %lu\n", GetLastError());
        return 121;
    }
    fwprintf(stderr, L"station_launcher: station %ls flags %lu\n", argv[1], flags.dwFlags);
    fflush(stderr);

    wchar_t name[300];
    swprintf(name, 300, L"%ls\\Default", argv[1]);
    STARTUPINFOW si = {0};
    si.cb = sizeof si;
    si.lpDesktop = name;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(NULL, argv[2], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        fwprintf(stderr, L"station_launcher: CreateProcess: error %lu\n", GetLastError());
        return 122;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(pi.hProcess, &status);
    return (int)status;
}
