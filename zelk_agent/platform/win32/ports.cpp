/*
 * Lists the serial ports that are present and checks the spelling of port names. serial_devices
 * walks the device set and fills each record through the three helpers, which return empty values
 * on failure, so a device with unreadable properties is still listed.
 */
#include "platform/ports.h"

#include <windows.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <string_view>
#include <cstring>

namespace {
std::string registry_text(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD property) {
  char buf[1024] = {};
  DWORD type = 0;
  // The buffer starts zeroed and two bytes are held back, so the text is terminated even if the
  // stored value is not.
  if (!SetupDiGetDeviceRegistryPropertyA(set, &dev, property, &type, reinterpret_cast<BYTE*>(buf), sizeof buf - 2,
                                         nullptr))
    return {};
  return buf;
}

std::vector<std::string> registry_multi_text(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD property) {
  char buf[2048] = {};
  DWORD type = 0;
  std::vector<std::string> out;
  if (!SetupDiGetDeviceRegistryPropertyA(set, &dev, property, &type, reinterpret_cast<BYTE*>(buf), sizeof buf - 2,
                                         nullptr))
    return out;
  // The value is a run of terminated strings closed by an empty one: A\0B\0\0 gives A and B.
  for (const char* p = buf; *p && p < buf + sizeof buf - 1; p += std::strlen(p) + 1) out.emplace_back(p);
  return out;
}

std::string port_name(HDEVINFO set, SP_DEVINFO_DATA& dev) {
  HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  char buf[256] = {};
  DWORD size = sizeof buf - 1, type = 0;
  std::string name;
  if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
      type == REG_SZ)
    name = buf;
  RegCloseKey(key);
  return name;
}
}  // namespace

// The Ports device class of the device set-up API; the sysfs root of the Linux layer has no meaning here.
std::vector<serial_device> serial_devices(const std::string&) {
  std::vector<serial_device> out;
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    serial_device d;
    d.port_name = port_name(set, dev);
    d.friendly_name = registry_text(set, dev, SPDRP_FRIENDLYNAME);
    d.hardware_ids = registry_multi_text(set, dev, SPDRP_HARDWAREID);
    out.push_back(std::move(d));
  }
  SetupDiDestroyDeviceInfoList(set);
  // Sorted as plain text, so COM10 comes before COM9.
  std::sort(out.begin(), out.end(), [](const serial_device& a, const serial_device& b) { return a.port_name < b.port_name; });
  return out;
}

bool serial_port_name_usable(const std::string& port, const std::string&, const std::string&) {
  std::string_view p = port;
  // Strips the device prefix, so \\.\COM12 is judged as COM12. The length limits then allow one to
  // three digits, COM1 to COM999; COM0 and COM01 fail on the leading zero.
  if (p.size() > 4 && p.substr(0, 4) == "\\\\.\\") p.remove_prefix(4);
  if (p.size() < 4 || p.size() > 6) return false;
  // Clearing bit 0x20 turns a lower-case letter into upper case: c (0x63) becomes C (0x43).
  for (size_t i = 0; i < 3; ++i)
    if ((p[i] & ~0x20) != "COM"[i]) return false;
  if (p[3] == '0') return false;
  for (size_t i = 3; i < p.size(); ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}
