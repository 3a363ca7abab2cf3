# embed_assets(<out.S>): every file under views/ plus the npm files of
# vendor_assets.cmake, as one assembler file that pulls each file in with
# .incbin and lays out the table read through server/assets.h. Assembling
# takes well under a second however large the files are; the table is
# regenerated when the file list changes, and the object is re-assembled
# when any embedded file changes.
include(${CMAKE_SOURCE_DIR}/cmake/vendor_assets.cmake)

function(embed_assets out)
  set(views ${CMAKE_SOURCE_DIR}/views)
  set(modules ${CMAKE_SOURCE_DIR}/node_modules)
  file(GLOB_RECURSE own CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${views} ${views}/*)
  list(FILTER own EXCLUDE REGEX "(^|/)\\.keep$")
  list(SORT own)
  set(entries "")
  set(deps "")
  foreach(f IN LISTS own)
    list(APPEND entries "${f}=${views}/${f}")
    list(APPEND deps ${views}/${f})
  endforeach()
  foreach(pair IN LISTS VENDOR_ASSETS VENDOR_REWRITTEN_ASSETS VENDOR_THEME_ASSETS)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 1 src)
    if(NOT EXISTS ${modules}/${src})
      message(FATAL_ERROR "Browser asset node_modules/${src} is missing: run scripts/install-deps (npm ci)")
    endif()
  endforeach()
  set(rewritten_dir ${CMAKE_BINARY_DIR}/generated/vendor)
  foreach(pair IN LISTS VENDOR_ASSETS)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 src)
    list(APPEND entries "${name}=${modules}/${src}")
    list(APPEND deps ${modules}/${src})
  endforeach()
  foreach(pair IN LISTS VENDOR_REWRITTEN_ASSETS VENDOR_THEME_ASSETS)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 src)
    if(pair IN_LIST VENDOR_THEME_ASSETS)
      set(script ${CMAKE_SOURCE_DIR}/cmake/strip_remote_imports.cmake)
    else()
      set(script ${CMAKE_SOURCE_DIR}/cmake/rewrite_webfonts.cmake)
    endif()
    set(copy ${rewritten_dir}/${name})
    add_custom_command(
      OUTPUT ${copy}
      COMMAND ${CMAKE_COMMAND} -DIN=${modules}/${src} -DOUT=${copy} -P ${script}
      DEPENDS ${modules}/${src} ${script}
      COMMENT "Rewriting ${name}")
    list(APPEND entries "${name}=${copy}")
    list(APPEND deps ${copy})
  endforeach()
  list(SORT entries)
  set(list_file ${CMAKE_BINARY_DIR}/generated/assets.list)
  string(REPLACE ";" "\n" text "${entries}")
  file(WRITE ${list_file}.new "${text}\n")
  file(COPY_FILE ${list_file}.new ${list_file} ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${list_file} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Listing embedded files")
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${deps}")
endfunction()
