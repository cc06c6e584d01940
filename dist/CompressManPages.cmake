# Run by cpack between staging and packaging: Debian ships manual pages and
# changelogs compressed (gzip -9n, so that the package is reproducible).
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "(/share/man/man[1-9]/[^/]+\\.[1-9]|/share/doc/[^/]+/changelog)$")
foreach(page IN LISTS staged)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
