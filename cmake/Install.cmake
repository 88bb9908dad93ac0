# What a package of the gateway installs besides the programs (each program's CMakeLists.txt installs
# the program and its systemd unit): the shipped-data tree, i.e. the migration scripts of both databases
# (share/<stem>-db-migrations/), the sensor profiles and the password list, where the programs look for
# it. Development tools and tests are never installed.

# The programs find the shipped data under "/share/tavrin" of the filesystem root, whatever the prefix.
set(GW_SHARED_DATA_DIR "/share/tavrin" CACHE PATH "Installed place of the shipped-data tree")

install(DIRECTORY ${PROJECT_SOURCE_DIR}/share/
  DESTINATION ${GW_SHARED_DATA_DIR}
  PATTERN ".keep" EXCLUDE)
