# imgseal_tool_flags(<target>...): the build flags of the tool's own targets,
# set on them alone, so an including project's targets keep its flags.
#
# - -fno-exceptions -fno-rtti on each, and --as-needed on the executable:
#   the tool uses nothing of libstdc++ at run time (no exceptions, no RTTI,
#   no guarded statics), so the linker drops libstdc++ and libgcc_s and
#   start-up loads libc alone.
# - Optimisation when an including project sets no build type, as firmware
#   projects with flags of their own often don't: the tool would otherwise be
#   built without it and seal a large payload markedly slower. The top level
#   defaults to Release instead.
# - With IMGSEAL_HARDENING, and unless the user set CMAKE_CXX_FLAGS (compile)
#   or CMAKE_EXE_LINKER_FLAGS (link) of their own, the flags of
#   dpkg-buildflags' hardening=+all (listed in docs/internals.md). Each flag
#   is kept only if the compiler takes it, so a cross compiler drops the ones
#   of another architecture. A user's own flags, such as -static or a
#   sanitizer's, are left alone, as are -O0 builds: _FORTIFY_SOURCE needs
#   optimisation.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

function(imgseal_tool_flags)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -Wl,--as-needed)
    endif()
  endforeach()
  set(optimised "$<NOT:$<CONFIG:Debug>>")
  if(NOT imgseal_is_top_level AND NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES
     AND NOT CMAKE_CXX_FLAGS MATCHES "(^| )-O")
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -O2)
    endforeach()
    set(optimised 1)
  endif()

  if(NOT IMGSEAL_HARDENING)
    return()
  endif()
  set(compile_flags "")
  if(NOT CMAKE_CXX_FLAGS MATCHES "[^ ]")
    # -U first: some compilers define _FORTIFY_SOURCE themselves.
    # The format checks are in every GCC and Clang; checked alone,
    # -Werror=format-security fails for want of -Wformat.
    set(compile_flags "$<${optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>" -Wformat -Werror=format-security)
    # -Werror: Clang only warns of a flag for another architecture.
    set(CMAKE_REQUIRED_FLAGS -Werror)
    foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection
                          -mbranch-protection=standard)
      string(MAKE_C_IDENTIFIER "IMGSEAL_CXX_HAS${flag}" works)
      check_cxx_compiler_flag(${flag} ${works})
      if(${works})
        list(APPEND compile_flags ${flag})
      endif()
    endforeach()
  endif()
  set(link_flags "")
  set(pie OFF)
  if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "[^ ]")
    foreach(flag IN ITEMS -Wl,-z,relro -Wl,-z,now)
      string(MAKE_C_IDENTIFIER "IMGSEAL_LINKER_HAS${flag}" works)
      check_linker_flag(CXX ${flag} ${works})
      if(${works})
        list(APPEND link_flags ${flag})
      endif()
    endforeach()
    check_pie_supported(LANGUAGES CXX)
    set(pie ON)
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${compile_flags})
    target_link_options(${target} PRIVATE ${link_flags})
    if(pie)
      set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
    endif()
  endforeach()
endfunction()
