// Any line speed through the kernel's termios2 interface (BOTHER). Kept apart from serial.cpp because
// <asm/termbits.h> and glibc's <termios.h> define the same names.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

bool serial_set_custom_speed(int fd, uint32_t baud_rate) {
  struct termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
  tio.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud_rate;
  tio.c_ospeed = baud_rate;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return false;
  // Drivers round to what their clock can make; a rate far off (more than 3 %) would garble every byte.
  struct termios2 back{};
  if (::ioctl(fd, TCGETS2, &back) != 0) return false;
  uint64_t got = back.c_ospeed, want = baud_rate;
  return got * 100 >= want * 97 && got * 100 <= want * 103;
}

bool serial_get_speed(int fd, uint32_t& baud_rate) {
  struct termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
  baud_rate = tio.c_ospeed;
  return true;
}
