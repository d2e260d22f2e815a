/* A library an attacker would name in a planted openssl.cnf: when loaded, it leaves the file
 * named by PLANTED_MARK (a path fixed at compile time) behind. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        HANDLE f = CreateFileA(PLANTED_MARK, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (f != INVALID_HANDLE_VALUE)
            CloseHandle(f);
    }
    return TRUE;
}

__declspec(dllexport) int bind_engine(void) { return 0; }
__declspec(dllexport) int v_check(void) { return 0x00030000; }
__declspec(dllexport) int OSSL_provider_init(void) { return 0; }
