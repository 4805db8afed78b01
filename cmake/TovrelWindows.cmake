# The Windows x64 build (toolchain cmake/mingw-w64-x86_64.cmake, preset "windows", driven by
# scripts/build-windows): the same component layers as on Linux, over the Windows SDK and the
# system DLLs instead of src/platform, linked into tovrel.dll with OpenSSL, JsonCpp, zlib and
# the GCC run time inside, so that the module needs only system DLLs.

# Everything static: the DLL and the command carry their libraries with them.
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
# The layers name JsonCpp as the Linux build finds it, through pkg-config.
add_library(PkgConfig::JSONCPP INTERFACE IMPORTED)
target_link_libraries(PkgConfig::JSONCPP INTERFACE jsoncpp_static)
# The static libcrypto needs the system's sockets and certificate store.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)

# No GCC or winpthreads DLL beside the module: its run time is linked in.
add_link_options(-static -static-libgcc -static-libstdc++)

add_subdirectory(src/platform/windows)
add_subdirectory(src)
add_subdirectory(tools)

if(TOVREL_BUILD_TESTS)
  enable_testing()
  find_package(GTest CONFIG REQUIRED)
  add_subdirectory(tests/windows)
endif()
