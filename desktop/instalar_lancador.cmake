# Part of cmake --install (desktop/CMakeLists.txt): writes the applications-menu entry
# share/applications/ao.pratovia.desktop.desktop from its model, with the Exec line naming the
# installed program under the prefix of this install. DESTDIR is honoured; the file is listed in
# the install manifest like every other.
#
# In: PRATOVIA_MODELO_LANCADOR (the .desktop.in), PRATOVIA_BINDIR, PRATOVIA_DATADIR (as
# GNUInstallDirs gives them: relative to the prefix, or absolute).

if(IS_ABSOLUTE "${PRATOVIA_BINDIR}")
  set(programa "${PRATOVIA_BINDIR}/pratovia-desktop")
else()
  set(programa "${CMAKE_INSTALL_PREFIX}/${PRATOVIA_BINDIR}/pratovia-desktop")
endif()
if(IS_ABSOLUTE "${PRATOVIA_DATADIR}")
  set(pasta "${PRATOVIA_DATADIR}/applications")
else()
  set(pasta "${CMAKE_INSTALL_PREFIX}/${PRATOVIA_DATADIR}/applications")
endif()
set(destino "$ENV{DESTDIR}${pasta}/ao.pratovia.desktop.desktop")

# The Exec value by the desktop-entry rules, as the autostart entry writes it
# (platform/arranque_sessao.cpp): the path quoted, with ", `, $ and \ escaped inside the quotes
# and % doubled; then, the value being a string, each \ escaped once more. A control character
# cannot be written at all.
string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127
       controlos)
if(programa MATCHES "[${controlos}]")
  message(FATAL_ERROR "o caminho do programa tem um caractere de controlo: ${programa}")
endif()
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" citado "${programa}")
string(REPLACE "%" "%%" citado "${citado}")
string(REPLACE "\\" "\\\\" PRATOVIA_EXEC "\"${citado}\"")

file(READ "${PRATOVIA_MODELO_LANCADOR}" modelo)
string(CONFIGURE "${modelo}" texto @ONLY)
message(STATUS "Installing: ${destino}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${pasta}")
file(WRITE "${destino}" "${texto}")
file(CHMOD "${destino}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The manifest lists paths as installed, without DESTDIR, like file(INSTALL) does.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pasta}/ao.pratovia.desktop.desktop")
