#include <windows.h>

#include "resources/cert_bundle.h"

// The bundle travels inside the agent program as resource "X509_CRT_BUNDLE" of type "BINDATA".
std::string_view x509_crt_bundle_bytes() {
  HRSRC found = FindResourceA(nullptr, "X509_CRT_BUNDLE", "BINDATA");
  if (!found) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  DWORD size = SizeofResource(nullptr, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data || size == 0) return {};
  return {static_cast<const char*>(data), size};
}
