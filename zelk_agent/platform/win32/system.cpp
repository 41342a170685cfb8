/*
 * Answers questions about the machine and the agent's own program, and checks signatures on files.
 * The calls keep no state between them; a failed read of the system name or program version
 * returns false and leaves its output unchanged. Signature checking has several steps:
 * code_signature_verified runs verify_once with revocation, repeats it without when no revocation
 * answer could be had, and turns the final status into a verdict and a reason.
 */
#include "platform/system.h"

#include <windows.h>
#include <shlobj.h>
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>

#include "platform/fs.h"
#include "win_text.h"

std::string common_app_data_folder() {
  char path[MAX_PATH] = {};
  if (SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) return path;
  std::string env = env_get("ProgramData");
  return env.empty() ? "C:\\ProgramData" : env;
}

namespace {
bool registry_string(HKEY key, const char* name, std::string& out) {
  char buf[512] = {};
  // One byte is held back, so a value stored without its terminator still ends in a zero. Values
  // that do not fit fail, and text beyond 255 characters is cut.
  DWORD size = sizeof buf - 1, type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  out = std::string(buf).substr(0, 255);
  return true;
}
}  // namespace

bool os_name_read(std::string& out) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  std::string name, version;
  bool ok = registry_string(key, "ProductName", name);
  // DisplayVersion is optional: Windows 10 Pro with 22H2 gives "Windows 10 Pro 22H2", without it
  // the product name alone.
  if (ok) out = registry_string(key, "DisplayVersion", version) ? name + " " + version : name;
  RegCloseKey(key);
  return ok;
}

std::string default_install_command() { return "msiexec.exe /qn /i \"%s\""; }

namespace {
// One WinVerifyTrust pass; with signer_cert, the signer's certificate is read before the state is closed.
LONG verify_once(const std::wstring& wide, DWORD revocation, std::string* signer_cert) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = revocation;
  data.dwProvFlags = revocation == WTD_REVOKE_NONE ? 0 : WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // The verify step leaves its state open in data, so the certificate can be read from it until
  // the close step below.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (status == ERROR_SUCCESS && signer_cert) {
    signer_cert->clear();
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    // Element 0 of the chain is the signer's own certificate; its issuers follow.
    if (signer && signer->csCertChain > 0 && signer->pasCertChain && signer->pasCertChain[0].pCert) {
      const CERT_CONTEXT* cert = signer->pasCertChain[0].pCert;
      // The encoded bytes are copied, because the certificate belongs to the state that is about
      // to be closed.
      signer_cert->assign(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
  }
  // Closing is needed after a failed check too, or the state leaks. Its result is ignored: status
  // keeps the verdict.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return status;
}
}  // namespace

// Authenticode through the platform's trust provider; the CA file of the Linux layer has no meaning here:
// the machine's own trusted roots decide. Revocation is checked; a list that cannot be reached is told
// in `reason` and the check is repeated without it, so an offline machine still updates.
bool code_signature_verified(const std::string& path, const std::string&, std::string& reason,
                             std::string* signer_cert) {
  reason.clear();
  std::wstring wide = win::widen(path);
  LONG status = verify_once(wide, WTD_REVOKE_WHOLECHAIN, signer_cert);
  // Only these two codes lead to a second pass; a certificate found revoked fails at once.
  if (static_cast<unsigned long>(status) == static_cast<unsigned long>(CRYPT_E_REVOCATION_OFFLINE) ||
      static_cast<unsigned long>(status) == static_cast<unsigned long>(CRYPT_E_NO_REVOCATION_CHECK)) {
    status = verify_once(wide, WTD_REVOKE_NONE, signer_cert);
    if (status == ERROR_SUCCESS) reason = "revocation list not reachable, not checked";
  }
  if (status == ERROR_SUCCESS) {
    if (signer_cert && signer_cert->empty()) {
      reason = "the signer certificate could not be read";
      return false;
    }
    return true;
  }
  char code[64];
  // The code goes behind the text, as in "no signature (0x800B0100)" for TRUST_E_NOSIGNATURE.
  std::snprintf(code, sizeof code, " (0x%08lX)", static_cast<unsigned long>(status));
  switch (static_cast<unsigned long>(status)) {
    case static_cast<unsigned long>(TRUST_E_NOSIGNATURE):
    case static_cast<unsigned long>(TRUST_E_SUBJECT_FORM_UNKNOWN):
    case static_cast<unsigned long>(TRUST_E_PROVIDER_UNKNOWN):
      reason = "no signature";
      break;
    case static_cast<unsigned long>(TRUST_E_BAD_DIGEST):
    case static_cast<unsigned long>(CRYPT_E_HASH_VALUE):
      reason = "digest mismatch";
      break;
    case static_cast<unsigned long>(CERT_E_REVOKED):
    case static_cast<unsigned long>(CRYPT_E_REVOKED):
      reason = "certificate revoked";
      break;
    case static_cast<unsigned long>(CERT_E_UNTRUSTEDROOT):
    case static_cast<unsigned long>(CERT_E_CHAINING):
      reason = "not chained to a trusted root";
      break;
    default:
      reason = "signature not valid or not trusted";
  }
  reason += code;
  return false;
}

bool program_version_resource(uint64_t& out) {
  char path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A result of MAX_PATH means the path was cut, so it is refused rather than used.
  if (n == 0 || n >= MAX_PATH) return false;
  path[n] = 0;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0) return false;
  std::string block(size, '\0');
  if (!GetFileVersionInfoA(path, 0, size, block.data())) return false;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&info), &len) || !info || len < sizeof *info ||
      info->dwSignature != 0xFEEF04BD)
    return false;
  out = (uint64_t(info->dwProductVersionMS) << 32) | info->dwProductVersionLS;
  return true;
}

// Counts from the system start and, at 64 bits, does not wrap after 49.7 days as the 32-bit tick
// count does.
uint64_t boot_clock_ms() { return GetTickCount64(); }

// Windows offers no boot identifier: ages across restarts fall back to the wall clock.
std::string boot_session_id() { return {}; }
