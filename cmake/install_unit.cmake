# Installs the systemd unit and the settings files it reads (commented
# examples: the package ships them as conffiles); run by `cmake --install`, and so by cpack, with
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
# The settings it reads: /etc under /usr, PREFIX/etc elsewhere; the unit names them there.
if(nr_prefix STREQUAL "/usr")
  set(nr_etc "/etc")
else()
  set(nr_etc "${nr_prefix}/etc")
  string(REPLACE "=-/etc/" "=-${nr_etc}/" nr_unit "${nr_unit}")
endif()
file(WRITE "${NR_UNIT_STAGE}/nmea-replay@.service" "${nr_unit}")
file(INSTALL "${NR_UNIT_STAGE}/nmea-replay@.service" DESTINATION "${nr_prefix}/${NR_UNIT_DIR}")
file(INSTALL "${NR_UNIT_CONF_DEFAULT}" DESTINATION "${nr_etc}/default" RENAME nmea-replay)
file(INSTALL "${NR_UNIT_CONF_INSTANCE}" DESTINATION "${nr_etc}/nmea-replay" RENAME example.conf)
