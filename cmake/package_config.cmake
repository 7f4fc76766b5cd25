# Read by cpack for each package kind (CPACK_PROJECT_CONFIG_FILE).

# `cpack -D ZEL_PACKAGE_VERSION=...` relabels the packages.
if(ZEL_PACKAGE_VERSION)
  set(CPACK_PACKAGE_VERSION "${ZEL_PACKAGE_VERSION}")
endif()

# The zsh completion goes where each system's zsh looks for it.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL zel zsh_debian gateway)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL zel zsh_site gateway)
endif()
