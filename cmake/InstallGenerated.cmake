# Runs at install time (cmake --install, cpack): makes the files that depend on the prefix the
# install really uses, which `--prefix` and CPack (/usr) may set after configuration, and
# installs them. Expects VELKARO_SOURCE_DIR, VELKARO_BINARY_DIR, VELKARO_BINDIR and
# VELKARO_LIBEXECDIR (as in GNUInstallDirs) to be set by the install(CODE) that includes it.

function(velkaro_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

velkaro_full_dir(VELKARO_FULL_BINDIR "${VELKARO_BINDIR}")
velkaro_full_dir(VELKARO_FULL_LIBEXECDIR "${VELKARO_LIBEXECDIR}")

# A directory of its own per install: two installs from one build directory may run at once
# (the tests install to two prefixes while cpack packs), and must not read each other's units.
string(RANDOM LENGTH 12 velkaro_nonce)
set(gen "${VELKARO_BINARY_DIR}/install-generated/${velkaro_nonce}")
file(MAKE_DIRECTORY "${gen}")

# The plain units serve a host with one database; the templates (name@.service) one with several,
# an instance per database.
set(units "${VELKARO_SOURCE_DIR}/deploy/systemd/velkaro-backup.timer"
          "${VELKARO_SOURCE_DIR}/deploy/systemd/velkaro-backup-drill.timer"
          "${VELKARO_SOURCE_DIR}/deploy/systemd/velkaro-backup-push.timer"
          "${VELKARO_SOURCE_DIR}/deploy/systemd/velkaro-backup@.timer"
          "${VELKARO_SOURCE_DIR}/deploy/systemd/velkaro-backup-drill@.timer"
          "${VELKARO_SOURCE_DIR}/deploy/systemd/velkaro-backup-push@.timer")
foreach(template IN ITEMS velkaro-backup.service.in velkaro-backup-notify@.service.in
                          velkaro-backup-drill.service.in velkaro-backup-push.service.in
                          velkaro-backup@.service.in velkaro-backup-drill@.service.in
                          velkaro-backup-push@.service.in)
  string(REGEX REPLACE "\\.in$" "" unit "${template}")
  configure_file("${VELKARO_SOURCE_DIR}/deploy/systemd/${template}" "${gen}/${unit}" @ONLY)
  list(APPEND units "${gen}/${unit}")
endforeach()

# Debian wants manual pages and changelogs compressed with gzip -9n (no name, no time stamp), so
# the same sources always give the same package.
foreach(pair IN ITEMS "man/velkaro-backup.1|velkaro-backup.1.gz" "man/velkaro-backupctl.1|velkaro-backupctl.1.gz"
                      "deploy/debian/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  execute_process(COMMAND gzip -9n -c "${VELKARO_SOURCE_DIR}/${source}"
                  OUTPUT_FILE "${gen}/${target}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source}: ${failed}")
  endif()
endforeach()

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES ${units})
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/man/man1" TYPE FILE
     FILES "${gen}/velkaro-backup.1.gz" "${gen}/velkaro-backupctl.1.gz")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/doc/velkaro-backup" TYPE FILE
     FILES "${gen}/changelog.gz")
file(REMOVE_RECURSE "${gen}")
