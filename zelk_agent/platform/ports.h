#pragma once
// Enumeration of the machine's serial port devices.
#include <string>
#include <vector>

struct serial_device {
  std::string port_name;                  // e.g. ttyACM0; empty when the device has none
  std::string friendly_name;              // manufacturer and product plus the port name
  std::vector<std::string> hardware_ids;  // USB\VID_xxxx&PID_xxxx&REV_xxxx for USB devices
};

// Devices of /sys/class/tty (or a fake tree at sysfs_root) that have a device link, sorted by name; UART
// slots without hardware (type 0) are left out.
std::vector<serial_device> serial_devices(const std::string& sysfs_root = "/sys");

// Whether a reader's Port names a real serial port of this machine, the only kind a request over the
// network or the cloud may set. Linux: a tty name (or /dev/<name>) whose <sysfs>/class/tty/<name>/device
// exists, or a /dev/serial/by-id|by-path link to one; Windows: COMn or \\.\COMn. The roots are parameters
// so tests use fake trees.
bool serial_port_name_usable(const std::string& port, const std::string& sysfs_root = "/sys",
                             const std::string& dev_root = "/dev");
