#include "platform/ports.h"

#include <algorithm>
#include <string_view>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string read_attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string value;
  if (!in || !std::getline(in, value)) return {};
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
    value.pop_back();
  return value;
}

// The nearest USB device above the tty's device: the folder holding idVendor and idProduct.
bool find_usb_device(const fs::path& device, const fs::path& root, fs::path& usb) {
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(device, ec);
  if (ec) return false;
  fs::path stop = fs::weakly_canonical(root, ec);
  for (int depth = 0; depth < 16 && !dir.empty() && dir != dir.root_path(); ++depth) {
    if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
      usb = dir;
      return true;
    }
    if (dir == stop) break;
    dir = dir.parent_path();
  }
  return false;
}

}  // namespace

std::vector<serial_device> serial_devices(const std::string& sysfs_root) {
  std::vector<serial_device> out;
  const fs::path root(sysfs_root);
  const fs::path class_dir = root / "class" / "tty";
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Only ttys backed by a device: virtual consoles and pseudo-terminals have no device link.
    std::error_code ec2;
    if (!fs::exists(it->path() / "device", ec2)) continue;
    // A UART slot the driver found no hardware behind (ttyS* of the 8250 driver) has type 0.
    if (fs::exists(it->path() / "type", ec2) && read_attribute(it->path() / "type") == "0") continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& entry : names) {
    const fs::path tty = class_dir / entry;
    serial_device dev;
    // The uevent DEVNAME names the device node; a uevent without one means the device has no node
    // (listed with an empty name); no uevent at all falls back to the folder name.
    std::ifstream uevent(tty / "uevent");
    const bool have_uevent = static_cast<bool>(uevent);
    std::string line;
    bool have_devname = false;
    while (uevent && std::getline(uevent, line)) {
      if (line.rfind("DEVNAME=", 0) == 0) {
        dev.port_name = line.substr(8);
        have_devname = true;
      }
    }
    if (!have_devname && !have_uevent) dev.port_name = entry;
    fs::path usb;
    if (find_usb_device(tty / "device", root, usb)) {
      std::string vid = read_attribute(usb / "idVendor");
      std::string pid = read_attribute(usb / "idProduct");
      std::string rev = read_attribute(usb / "bcdDevice");
      char id[96];
      std::snprintf(id, sizeof id, "USB\\VID_%s&PID_%s&REV_%s", vid.c_str(), pid.c_str(), rev.c_str());
      dev.hardware_ids.emplace_back(id);
      std::string maker = read_attribute(usb / "manufacturer");
      std::string product = read_attribute(usb / "product");
      std::string friendly = maker;
      if (!product.empty()) friendly += (friendly.empty() ? "" : " ") + product;
      if (friendly.empty()) friendly = "USB Serial Device";
      dev.friendly_name = friendly + " (" + dev.port_name + ")";
    } else {
      dev.friendly_name = "Serial Port (" + dev.port_name + ")";
    }
    out.push_back(std::move(dev));
  }
  return out;
}

namespace {
bool plain_tty_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool tty_has_device(std::string_view name, const std::string& sysfs_root) {
  std::error_code ec;
  return plain_tty_name(name) && fs::exists(fs::path(sysfs_root) / "class" / "tty" / std::string(name) / "device", ec);
}
}  // namespace

bool serial_port_name_usable(const std::string& port, const std::string& sysfs_root, const std::string& dev_root) {
  std::string_view p = port;
  if (p.find('/') == std::string_view::npos) return tty_has_device(p, sysfs_root);
  constexpr std::string_view dev = "/dev/";
  if (p.substr(0, dev.size()) != dev) return false;
  std::string_view rest = p.substr(dev.size());
  if (rest.find('/') == std::string_view::npos) return tty_has_device(rest, sysfs_root);
  for (std::string_view folder : {"serial/by-id/", "serial/by-path/"}) {
    if (rest.substr(0, folder.size()) != folder) continue;
    std::string_view link = rest.substr(folder.size());
    if (!plain_tty_name(link)) return false;
    fs::path path = fs::path(dev_root) / std::string(rest);
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return false;
    // The link must lead to a device node right in the device folder, one that sysfs knows as a port.
    fs::path target = fs::canonical(path, ec);
    if (ec) return false;
    fs::path root = fs::canonical(dev_root, ec);
    if (ec || target.parent_path() != root) return false;
    return tty_has_device(target.filename().string(), sysfs_root);
  }
  return false;
}
