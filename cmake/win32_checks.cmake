# The checks of the Windows build, one target for them all: `win32_check`.
# - platform_check: our declarations of the Win32 subset against the platform's headers
#   (outside/win32/check). Building it is the comparison; running it (under Wine) adds
#   the pointer-valued constants.
# - the export tables of the three DLLs, read with objdump: each holds the names its
#   callers look up (cmake/check_dll_exports.sh), the bridge's entry points with the
#   decoration the bridge asks for.
find_program(DIST_MINGW_OBJDUMP NAMES ${CMAKE_C_COMPILER_TARGET}-objdump i686-w64-mingw32-objdump objdump REQUIRED)
set(_check_exports ${PROJECT_SOURCE_DIR}/cmake/check_dll_exports.sh ${DIST_MINGW_OBJDUMP})

add_custom_target(win32_check ALL)
if(TARGET platform_check)
  add_dependencies(win32_check platform_check)
endif()

# DLL: the names it must export; a name after "!" it must not.
set(_exports_JBQ32 "_JBQSetExecuteReturnCode@4" "!JBQSetExecuteReturnCode")
set(_exports_JBDIST32 "DL_AddExecuteLog")
set(_exports_TELVAROLOG32 "TELVAROLOG_CreateLogEntry" "TELVAROLOG_SetReturnCode")
foreach(dll JBQ32 JBDIST32 TELVAROLOG32)
  if(TARGET ${dll})
    add_custom_command(TARGET win32_check POST_BUILD
      COMMAND ${_check_exports} $<TARGET_FILE:${dll}> ${_exports_${dll}}
      VERBATIM)
    add_dependencies(win32_check ${dll})
  endif()
endforeach()
