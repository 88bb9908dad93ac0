# Cross-compiles for the board (32-bit ARM, hard float) on a Debian machine whose armhf -dev packages are
# installed side by side with its own (multiarch): scripts/build-armhf.sh makes such a build root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Libraries, headers and CMake package files only from the armhf multiarch paths; programs (protoc,
# grpc_cpp_plugin) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# libstdc++'s headers note on every std::pair of doubles that GCC 7.1 changed how it is passed; all our
# code is built by one compiler, so the note says nothing here.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
# GCC 12 for 32-bit targets warns of an overlapping memcpy inside libstdc++'s basic_string::_M_replace
# wherever a literal is prepended to a string ("x" + std::move(s)): a false positive of that compiler
# (a known fault of its -Wrestrict), reported from the library's header, not from our code.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi -Wno-restrict")

# Programs the build runs on the build machine (the tests) go through the emulator when there is one.
find_program(GW_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(GW_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GW_QEMU_ARM})
endif()
