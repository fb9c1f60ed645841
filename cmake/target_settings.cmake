# SPDX-License-Identifier: MIT
# Settings every target of ours shares.

# The one set of warnings for every target of ours, each an error: the launcher, the
# platform backend, the substitute, the tests, the fuzz targets and the Windows helpers.
# The mutation run turns the errors back into warnings: a warning is no test's verdict.
option(WINSAT_WARNINGS_AS_ERRORS "Treat our warnings as errors" ON)
function(winsat_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion
                         $<$<BOOL:${WINSAT_WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()

# A Windows helper program: our warnings, optimised, its runtime linked in statically,
# and placed at the top of the build folder where the harness finds it.
function(winsat_helper target)
  winsat_warnings(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -O2)
  target_link_options(${target} PRIVATE -static)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
