# Installs contrib/brevalo.service with ExecStart pointing at the installed program.
# Run at install time with brevalo_unit, brevalo_bindir, brevalo_unitdir and brevalo_staging
# set; the two directories are absolute or under the install prefix.
foreach(dir bindir unitdir)
  if(NOT IS_ABSOLUTE "${brevalo_${dir}}")
    set(brevalo_${dir} "${CMAKE_INSTALL_PREFIX}/${brevalo_${dir}}")
  endif()
endforeach()
file(READ "${brevalo_unit}" unit)
string(FIND "${unit}" "ExecStart=/usr/bin/brevalo " at)
if(at EQUAL -1)
  message(FATAL_ERROR "${brevalo_unit}: no \"ExecStart=/usr/bin/brevalo \" line to point at ${brevalo_bindir}")
endif()
string(REPLACE "ExecStart=/usr/bin/brevalo " "ExecStart=${brevalo_bindir}/brevalo " unit "${unit}")
file(WRITE "${brevalo_staging}/brevalo.service" "${unit}")
file(INSTALL DESTINATION "${brevalo_unitdir}" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${brevalo_staging}/brevalo.service")
