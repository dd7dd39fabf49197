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
  # A cross build needs nothing more: dpkg-shlibdeps reads each binary's
  # ELF machine and takes the libraries of that architecture, the :arm64
  # packages that scripts/arm64 installs.
endif()
