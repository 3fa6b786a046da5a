# Runs at install time (cmake --install, or cpack staging a package under /usr) for one file whose
# place or text depends on the prefix of that install. Set by the caller: WK_FILE (the source),
# WK_STAGED (where the file for this install is made), WK_DIR (its directory, relative to the
# prefix or absolute), WK_BINDIR (the bin directory, likewise), WK_CONFIGURE and
# WK_ETC_UNDER_USR (booleans).
set(dir "${WK_DIR}")
# As GNUInstallDirs has it: a /usr install keeps its settings in /etc, not /usr/etc.
if(WK_ETC_UNDER_USR AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    string(REGEX REPLACE "^etc(/|$)" "/etc\\1" dir "${dir}")
endif()
cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
set(WK_INSTALL_FULL_BINDIR "${WK_BINDIR}")
cmake_path(ABSOLUTE_PATH WK_INSTALL_FULL_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
if(WK_CONFIGURE)
    configure_file("${WK_FILE}" "${WK_STAGED}" @ONLY)
else()
    configure_file("${WK_FILE}" "${WK_STAGED}" COPYONLY)
endif()
file(INSTALL DESTINATION "${dir}" TYPE FILE FILES "${WK_STAGED}")
