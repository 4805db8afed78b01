# tovrel.dll: the layers of src/CMakeLists.txt, DllMain, the exports of tovrel.def and the
# resources of tovrel.rc.in. Included from src/CMakeLists.txt on Windows.
set(TOVREL_WINDOWS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/component/windows)
set(TOVREL_LAYERS tovrel_core tovrel_json tovrel_http tovrel_report tovrel_auth
                  tovrel_component)

# The type library: IDL generated from the one type-library text, compiled by widl. widl
# imports oaidl.idl from Wine's IDL files and stdole2.tlb from Wine's Windows libraries; neither
# reaches the C++ compiler.
find_program(TOVREL_WIDL x86_64-w64-mingw32-widl REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TOVREL_WINE_IDL_DIR /usr/include/wine/wine/windows CACHE PATH "Wine's .idl files, for widl")
set(TOVREL_WINE_TLB_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows
    CACHE PATH "The folder of Wine's stdole2.tlb, for widl")
set(TOVREL_TYPELIB_TEXT ${CMAKE_CURRENT_SOURCE_DIR}/component/tovrel_typelib.txt)
set(TOVREL_IDL_FILE ${CMAKE_CURRENT_BINARY_DIR}/component/tovrel.idl)
set(TOVREL_TYPELIB_FILE ${CMAKE_CURRENT_BINARY_DIR}/component/tovrel.tlb)
add_custom_command(
  OUTPUT ${TOVREL_IDL_FILE}
  COMMAND ${Python3_EXECUTABLE} ${TOVREL_WINDOWS_DIR}/typelib_to_idl.py ${TOVREL_TYPELIB_TEXT}
          ${TOVREL_IDL_FILE}
  DEPENDS ${TOVREL_WINDOWS_DIR}/typelib_to_idl.py ${TOVREL_TYPELIB_TEXT}
  COMMENT "Writing tovrel.idl from the type library's text"
  VERBATIM)
add_custom_command(
  OUTPUT ${TOVREL_TYPELIB_FILE}
  COMMAND ${TOVREL_WIDL} -I ${TOVREL_WINE_IDL_DIR} -L ${TOVREL_WINE_TLB_DIR} -t
          -o ${TOVREL_TYPELIB_FILE} ${TOVREL_IDL_FILE}
  DEPENDS ${TOVREL_IDL_FILE}
  COMMENT "Compiling the type library tovrel.tlb"
  VERBATIM)

# The version resource of a program or library, with the project's version.
function(tovrel_version_resource target description file_name file_type)
  set(TOVREL_FILE_DESCRIPTION "${description}")
  set(TOVREL_FILE_NAME "${file_name}")
  set(TOVREL_FILE_TYPE "${file_type}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${TOVREL_WINDOWS_DIR}/version.rc.in ${rc} @ONLY)
  set(${target}_VERSION_RC ${rc} PARENT_SCOPE)
endfunction()

tovrel_version_resource(tovrel "Tovrel service account component" tovrel.dll VFT_DLL)
set(TOVREL_VERSION_RC ${tovrel_VERSION_RC})
set(TOVREL_MODULE_RGS ${CMAKE_CURRENT_SOURCE_DIR}/component/module.rgs)
set(TOVREL_CLASS_RGS ${CMAKE_CURRENT_SOURCE_DIR}/component/service_account.rgs)
configure_file(${TOVREL_WINDOWS_DIR}/tovrel.rc.in ${CMAKE_CURRENT_BINARY_DIR}/tovrel.rc @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/tovrel.rc PROPERTIES
  OBJECT_DEPENDS "${TOVREL_TYPELIB_FILE};${TOVREL_MODULE_RGS};${TOVREL_CLASS_RGS}")

add_library(tovrel SHARED ${CMAKE_CURRENT_BINARY_DIR}/tovrel.rc ${TOVREL_WINDOWS_DIR}/tovrel.def
  $<TARGET_OBJECTS:tovrel_dll_main>)
target_link_libraries(tovrel PRIVATE
  -Wl,--whole-archive ${TOVREL_LAYERS} -Wl,--no-whole-archive tovrel_platform)
set_target_properties(tovrel PROPERTIES PREFIX "" OUTPUT_NAME tovrel
  LINK_DEPENDS ${TOVREL_WINDOWS_DIR}/tovrel.def)

# The distribution: tovrel-<version>-win64.zip with the DLL, the command, the README and the
# licence texts of what the DLL carries inside it (OpenSSL and JsonCpp from the folders the
# build script made, zlib and the GCC run time library exception from Debian's packages).
set(TOVREL_ZIP ${CMAKE_BINARY_DIR}/tovrel-${PROJECT_VERSION}-win64.zip)
set(TOVREL_ZIP_FOLDER ${CMAKE_BINARY_DIR}/zip/tovrel-${PROJECT_VERSION}-win64)
find_file(TOVREL_OPENSSL_LICENSE LICENSE.txt PATHS ${OPENSSL_ROOT_DIR} NO_DEFAULT_PATH REQUIRED)
get_target_property(TOVREL_JSONCPP_LIB jsoncpp_static IMPORTED_LOCATION_RELEASE)
get_filename_component(TOVREL_JSONCPP_ROOT ${TOVREL_JSONCPP_LIB} DIRECTORY)
set(TOVREL_LICENSES
  ${TOVREL_OPENSSL_LICENSE}=LICENSE-OpenSSL.txt
  ${TOVREL_JSONCPP_ROOT}/../LICENSE=LICENSE-JsonCpp.txt
  /usr/share/doc/libz-mingw-w64-dev/copyright=LICENSE-zlib.txt
  /usr/share/doc/gcc-mingw-w64-base/copyright=LICENSE-GCC-runtime.txt)
set(copy_commands "")
set(zip_inputs "")
foreach(entry IN LISTS TOVREL_LICENSES)
  string(REPLACE "=" ";" parts ${entry})
  list(GET parts 0 from)
  list(GET parts 1 to)
  list(APPEND copy_commands COMMAND ${CMAKE_COMMAND} -E copy ${from} ${TOVREL_ZIP_FOLDER}/${to})
  list(APPEND zip_inputs ${from})
endforeach()
add_custom_command(
  OUTPUT ${TOVREL_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVREL_ZIP_FOLDER}
  # Without debug information: it would make the DLL ten times the size.
  COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:tovrel> ${TOVREL_ZIP_FOLDER}/tovrel.dll
  COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:tovrel_cli> ${TOVREL_ZIP_FOLDER}/tovrel.exe
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/README.md ${TOVREL_ZIP_FOLDER}/README.md
  ${copy_commands}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${TOVREL_ZIP} --format=zip tovrel-${PROJECT_VERSION}-win64
  DEPENDS tovrel tovrel_cli ${PROJECT_SOURCE_DIR}/README.md ${zip_inputs}
  COMMENT "Packing tovrel-${PROJECT_VERSION}-win64.zip"
  VERBATIM)
add_custom_target(tovrel_zip ALL DEPENDS ${TOVREL_ZIP})
