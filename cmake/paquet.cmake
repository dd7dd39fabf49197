# Read by cpack as it makes the package.
if(CPACK_GENERATOR STREQUAL "DEB")
  # Without dpkg-shlibdeps, CPack would quietly make a package that depends
  # on curl alone.
  find_program(TABLOIRE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(TABLOIRE_FILE file)
  if(NOT TABLOIRE_DPKG_SHLIBDEPS OR NOT TABLOIRE_FILE)
    message(FATAL_ERROR "le paquet calcule ses dépendances avec dpkg-shlibdeps et file : "
                        "apt-get install dpkg-dev file (ou scripts/dependances)")
  endif()
  # A cross build (the arm64 toolchain names the package's architecture):
  # dpkg-shlibdeps reads the binaries with that architecture's objdump and
  # finds their libraries among its multiarch packages (scripts/arm64
  # installs both) once told the host architecture, as dpkg-buildpackage
  # tells it.
  if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  endif()
endif()
