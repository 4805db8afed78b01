# tovrel_embed_resources(<target>
#     [RESOURCE <type> <name> <file>]...
#     [STRING <id> <text>]...
#     [DEPENDS <target-or-file>...])
#
# Gives <target> (a shared object or executable) resources that the platform's FindResourceW,
# LoadResource, SizeofResource and LoadStringW find in the loaded module. <type> and <name> are
# numbers (0 to 65535) or texts, kept in upper case as the platform compares them without regard
# to case. Each STRING goes into the string table block of its id, in UTF-16 as the platform's
# string tables hold it. A <file> made by a custom command of the same directory is built first;
# DEPENDS names further targets or files to wait for.
#
# How they are carried: a generated C++ source defines one array in the section
# ".note.tovrel.resources". The assembler types a ".note" section as SHT_NOTE and the linker
# gathers such sections into a PT_NOTE segment, which the loader maps with the module and
# dl_iterate_phdr shows; nothing is exported and nothing runs at load. The array is a sequence
# of ELF notes, 4-byte aligned, each:
#   namesz = 7, descsz, type = 1, name "Tovrel\0" (padded to 8 bytes), then the descriptor:
#     u16 type id    (the number; 0 when the type is a text)
#     u16 type length (UTF-16 units of the type's text; 0 for a number)
#     u16 name id, u16 name length (the same for the name)
#     u32 data size
#     the type's text, the name's text (UTF-16LE, no terminators), zeros to a 4-byte boundary
#     the data (data size bytes), then zeros to a 4-byte boundary (not counted in descsz)
# all numbers little-endian. `readelf -n` lists the notes of the built file.
set(TOVREL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_resources.cmake)

function(tovrel_embed_resources target)
  set(types "")
  set(names "")
  set(files "")
  set(string_ids "")
  set(string_files "")
  set(depends "")
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(mode "")
  set(pending "")
  foreach(arg IN LISTS ARGN)
    if(arg STREQUAL "RESOURCE" OR arg STREQUAL "STRING" OR arg STREQUAL "DEPENDS")
      if(pending)
        message(FATAL_ERROR "tovrel_embed_resources: incomplete ${mode} before ${arg}")
      endif()
      set(mode ${arg})
      continue()
    endif()
    if(mode STREQUAL "DEPENDS")
      list(APPEND depends ${arg})
      continue()
    endif()
    list(APPEND pending "${arg}")
    list(LENGTH pending count)
    if(mode STREQUAL "RESOURCE" AND count EQUAL 3)
      list(GET pending 0 type)
      list(GET pending 1 name)
      list(GET pending 2 file)
      string(TOUPPER "${type}" type)
      string(TOUPPER "${name}" name)
      list(APPEND types "${type}")
      list(APPEND names "${name}")
      list(APPEND files "${file}")
      list(APPEND depends "${file}")
      set(pending "")
    elseif(mode STREQUAL "STRING" AND count EQUAL 2)
      list(GET pending 0 id)
      list(GET pending 1 text)
      if(NOT id MATCHES "^[0-9]+$" OR id GREATER 65535)
        message(FATAL_ERROR "tovrel_embed_resources: string id ${id} is not a number up to 65535")
      endif()
      # The text travels to the build step in a file, byte for byte.
      file(WRITE ${folder}/string_${id}.txt "${text}")
      list(APPEND string_ids ${id})
      list(APPEND string_files ${folder}/string_${id}.txt)
      list(APPEND depends ${folder}/string_${id}.txt)
      set(pending "")
    elseif(mode STREQUAL "")
      message(FATAL_ERROR "tovrel_embed_resources: expected RESOURCE, STRING or DEPENDS, got ${arg}")
    endif()
  endforeach()
  if(pending)
    message(FATAL_ERROR "tovrel_embed_resources: incomplete ${mode} at the end")
  endif()

  set(manifest ${folder}/manifest.cmake)
  file(WRITE ${manifest}.in
    "set(TYPES \"${types}\")\n"
    "set(NAMES \"${names}\")\n"
    "set(FILES \"${files}\")\n"
    "set(STRING_IDS \"${string_ids}\")\n"
    "set(STRING_FILES \"${string_files}\")\n")
  configure_file(${manifest}.in ${manifest} COPYONLY)
  set(output ${folder}/resources.cc)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DOUTPUT=${output} -P ${TOVREL_EMBED_SCRIPT}
    DEPENDS ${manifest} ${TOVREL_EMBED_SCRIPT} ${depends}
    COMMENT "Embedding the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
