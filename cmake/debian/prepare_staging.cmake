# Run by CPack once the components are staged and before the packages are
# made: compresses what Debian keeps compressed (manual pages and the Debian
# changelog, with gzip -9n so that the files carry no name or time), whatever
# component installed them, and gives every component that holds ELF files a
# debian/shlibs.local naming the runtime package, which dpkg-shlibdeps reads
# for executables linked to libzarp.so (CPack runs it in the component's tree
# and removes debian/ afterwards). Also warns when the build tree is not one
# whose binaries may be shipped.
if(CPACK_ZARP_PATH_ROOT)
  message(WARNING "zarp packages: the build tree has ZARP_PATH_ROOT=${CPACK_ZARP_PATH_ROOT}; "
                  "the packaged library and tools read their fixed paths below it. Package a "
                  "tree configured with an empty ZARP_PATH_ROOT for installing on servers.")
endif()
if(CPACK_ZARP_SANITIZE)
  message(WARNING "zarp packages: the build tree is built with -fsanitize=${CPACK_ZARP_SANITIZE}.")
endif()

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(f IN LISTS staged)
  if(IS_SYMLINK "${f}" OR f MATCHES "\\.gz$")
    continue()
  endif()
  if(f MATCHES "/share/man/([^/]+/)?man[1-9][^/]*/[^/]+$" OR
     f MATCHES "/share/doc/[^/]+/changelog\\.Debian$")
    execute_process(COMMAND "${CPACK_ZARP_GZIP}" -9nf "${f}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "zarp packages: cannot compress ${f}")
    endif()
  endif()
endforeach()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(tree "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}")
  file(GLOB_RECURSE staged LIST_DIRECTORIES false "${tree}/*")
  foreach(f IN LISTS staged)
    if(NOT IS_SYMLINK "${f}")
      file(READ "${f}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        file(WRITE "${tree}/debian/shlibs.local" "${CPACK_ZARP_SHLIBS_LOCAL}\n")
        break()
      endif()
    endif()
  endforeach()
endforeach()
