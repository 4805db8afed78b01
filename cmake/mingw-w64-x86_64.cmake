# Cross-compiling for Windows x64 with Debian's mingw-w64 compilers.
#
# The -posix compilers are the ones with GCC's POSIX thread model: the default win32 model of
# GCC 12 has no std::mutex, std::thread or std::condition_variable, which the component uses.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVREL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOVREL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVREL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVREL_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TOVREL_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOVREL_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot and from the folders the build script
# passes in CMAKE_PREFIX_PATH (the static OpenSSL, JsonCpp and gtest it builds); programs such
# as python3 and widl are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${TOVREL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The prefixes of the dependencies count as roots too, or ONLY would hide them.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})

# Test programs run under Wine (scripts/test windows starts one wineserver for the run).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/wine)
