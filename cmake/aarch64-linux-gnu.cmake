# Cross build for 64-bit ARM Linux with Debian's crossbuild-essential-arm64 and the arm64 (multiarch)
# libraries of the build machine. Programs built for arm64 that must run during the build (the certificate
# bundle generator, test discovery) run under qemu-user-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(_triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${_triple})
find_program(ZELK_QEMU_AARCH64 qemu-aarch64-static)
if(ZELK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELK_QEMU_AARCH64})
endif()
# pkg-config reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${_triple}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
