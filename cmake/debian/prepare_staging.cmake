# Run by CPack once the components are staged and before the packages are
# made: compresses what Debian keeps compressed (manual pages and the Debian
# changelog, with gzip -9n so that the files carry no name or time), whatever
# component installed them. Also warns when the build tree is not one whose
# binaries may be shipped.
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
