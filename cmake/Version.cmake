# The commit the build comes from, for `korvel --version`: read when CMake configures, so a build
# outside a git checkout (a source tarball) says "unknown".
find_package(Git QUIET)
set(KORVEL_COMMIT unknown)
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE korvel_git_commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE korvel_git_result)
  if(korvel_git_result EQUAL 0 AND NOT korvel_git_commit STREQUAL "")
    set(KORVEL_COMMIT ${korvel_git_commit})
  endif()
endif()
