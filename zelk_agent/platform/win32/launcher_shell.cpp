#include "platform/launcher_shell.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cwchar>
#include <direct.h>

int launcher_shell_main() {
  wchar_t path[512] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) return 0;
  wcsncat_s(path, 512, L"\\ZELKAgent", _TRUNCATE);
  _wmkdir(path);  // the agent may not have run yet; an existing folder is fine
  wcsncat_s(path, 512, L"\\ZELKAgent.ini", _TRUNCATE);
  wchar_t port[64] = {};
  GetPrivateProfileStringW(L"Webserver", L"Port", L"9190", port, 64, path);
  wchar_t address[256] = {};
  wcsncpy_s(address, 256, L"http://localhost:", _TRUNCATE);
  // A port text too long for the address is cut rather than overflowing.
  wcsncat_s(address, 256, port, _TRUNCATE);
  ShellExecuteW(nullptr, L"open", address, nullptr, nullptr, SW_SHOWNORMAL);
  return 0;
}
