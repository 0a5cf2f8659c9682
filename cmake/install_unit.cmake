# Installs the systemd unit; run by `cmake --install`, and so by cpack, with
# the variables NR_UNIT_* set by CMakeLists.txt.
#
# The unit goes in under the prefix /usr (the package, a distribution's
# build), under any other prefix only with NR_UNIT_ANY_PREFIX. ExecStart
# then names the program under the prefix it is installed with. The unit is
# written through file(INSTALL), so DESTDIR holds and install_manifest.txt
# lists it. Fails as file(INSTALL) does (an unwritable destination).
string(REGEX REPLACE "/+$" "" nr_prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT nr_prefix STREQUAL "/usr" AND NOT NR_UNIT_ANY_PREFIX)
  message(STATUS "Not installing the systemd unit under ${CMAKE_INSTALL_PREFIX}: "
                 "configure with -DNMEA_REPLAY_INSTALL_UNIT=ON to have it")
  return()
endif()
file(READ "${NR_UNIT_SOURCE}" nr_unit)
string(REPLACE "\nExecStart=/usr/bin/nmea-replay" "\nExecStart=${nr_prefix}/${NR_UNIT_BINDIR}/nmea-replay"
       nr_unit "${nr_unit}")
file(WRITE "${NR_UNIT_STAGE}/nmea-replay@.service" "${nr_unit}")
file(INSTALL "${NR_UNIT_STAGE}/nmea-replay@.service" DESTINATION "${nr_prefix}/${NR_UNIT_DIR}")
