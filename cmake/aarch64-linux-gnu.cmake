# Cross build for the phone's processor (64-bit ARM) with Debian's cross
# compiler; the libraries the build links are Debian's arm64 multiarch
# packages, under /usr/lib/aarch64-linux-gnu. Built programs and tests run on
# this host through qemu-user: the loader path that the arm64 C library
# package installs lets qemu start them without a separate root folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

find_program(FP_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${FP_QEMU_AARCH64})

# Programs (python3, java, the code generators) are the host's; libraries,
# headers and package files only the target's. Debian's multiarch keeps the
# target's files beside the host's rather than in a root of their own, so the
# roots below are the target's folders themselves, and a search looks only
# inside them: the cross C library's tree, the arm64 libraries, their package
# files (each root is also a prefix: <root>/<name>*/ holds <name>Config.cmake)
# and /usr/include, whose aarch64-linux-gnu folder holds the target's
# architecture-dependent headers. The host's own folders (/usr/lib/x86_64-
# linux-gnu, /usr/local, those beside PATH) are re-rooted below these and so
# lead nowhere.
set(CMAKE_FIND_ROOT_PATH
    /usr/aarch64-linux-gnu
    /usr/lib/aarch64-linux-gnu
    /usr/lib/aarch64-linux-gnu/cmake
    /usr/include)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (FindOpenSSL asks it) reads the target's package files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
