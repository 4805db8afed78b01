# tovrel.exe: the command's own sources, with native_windows.cc in place of native_posix.cc (the
# module loaded with LoadLibraryW, the console's echo, no file modes, no hive copies), linked
# statically like the module so that it needs only system DLLs beside tovrel.dll.
set(TOVREL_WINDOWS_DIR ${PROJECT_SOURCE_DIR}/src/component/windows)
tovrel_version_resource(tovrel_cli "Tovrel command line" tovrel.exe VFT_APP)
add_executable(tovrel_cli ${tovrel_cli_VERSION_RC} tovrel/main.cc tovrel/cli_support.cc
  tovrel/jwt_command.cc tovrel/token_command.cc tovrel/invoke_command.cc
  tovrel/network_report.cc tovrel/registration_command.cc tovrel/settings_command.cc
  tovrel/native_windows.cc)
set_target_properties(tovrel_cli PROPERTIES OUTPUT_NAME tovrel)
target_compile_definitions(tovrel_cli PRIVATE
  TOVREL_COMMAND_VERSION="${PROJECT_VERSION}")
target_include_directories(tovrel_cli PRIVATE ${PROJECT_SOURCE_DIR}/src/component/include
  $<TARGET_PROPERTY:tovrel_core,INCLUDE_DIRECTORIES> ${PROJECT_SOURCE_DIR})
target_link_libraries(tovrel_cli PRIVATE tovrel_platform PkgConfig::JSONCPP OpenSSL::Crypto)
add_dependencies(tovrel_cli tovrel)
