# Installs contrib/brevalo.service with ExecStart pointing at the installed program.
# Run at install time with brevalo_unit, brevalo_bindir and brevalo_staging set.
if(IS_ABSOLUTE "${brevalo_bindir}")
  set(bindir "${brevalo_bindir}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${brevalo_bindir}")
endif()
file(READ "${brevalo_unit}" unit)
string(FIND "${unit}" "ExecStart=/usr/bin/brevalo " at)
if(at EQUAL -1)
  message(FATAL_ERROR "${brevalo_unit}: no \"ExecStart=/usr/bin/brevalo \" line to point at ${bindir}")
endif()
string(REPLACE "ExecStart=/usr/bin/brevalo " "ExecStart=${bindir}/brevalo " unit "${unit}")
file(WRITE "${brevalo_staging}/brevalo.service" "${unit}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${brevalo_staging}/brevalo.service")
