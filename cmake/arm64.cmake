# The screen's computer is 64-bit ARM: Debian's cross compiler, and the
# libraries from the multiarch :arm64 packages (scripts/arm64 installs both).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch puts the :arm64 packages under / beside the host's, in their own
# lib/aarch64-linux-gnu, and the cross C library under /usr/aarch64-linux-gnu;
# naming the architecture keeps every search out of x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian has no aarch64-linux-gnu-pkg-config: the host's one, on the arm64 .pc files alone.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# The test binaries, listed by gtest_discover_tests after the build and then
# run by ctest, go through qemu-user, on the libraries the screen runs them
# on: Debian's arm64 ones, which multiarch installs under / (libc6:arm64 with
# them). Not with -L /usr/aarch64-linux-gnu: qemu would take the cross
# package's ld.so there but the multiarch libc.so.6, two builds of glibc that
# do not go together (threads then spin forever on their first shared lock).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L /)

# CPack would name the host's architecture, dpkg's, on a package of aarch64 programs.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
