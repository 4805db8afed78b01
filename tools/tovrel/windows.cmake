# tovrel.exe is not built yet: the command's POSIX parts (module loading, the settings that
# copy the Linux hive files, the password prompt) have no Windows side so far. On Windows the
# module is registered with regsvr32 and called from scripts (README, "Windows").
