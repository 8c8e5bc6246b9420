# The hardening that Debian's own packages get: the values `dpkg-buildflags` gives for
# DEB_BUILD_MAINT_OPTIONS=hardening=+all on Debian 12 (without its -g -O2, which the build
# type sets), for every C and C++ target of the tree. The libraries are linked statically
# into both programs, so they carry the same checks as the programs' own code.
#   - fortified libc calls (_FORTIFY_SOURCE=2), which need an optimised build: the Debug
#     build leaves them out rather than warn on every file;
#   - stack protector on every function with an array or an address taken;
#   - format strings that are not literals refused (-Werror=format-security), and
#     __DATE__/__TIME__ warned about so the binaries stay reproducible;
#   - full RELRO and immediate binding (BIND_NOW): relocations resolved at start and the
#     table made read-only;
#   - position-independent executables (PIE), which CMAKE_POSITION_INDEPENDENT_CODE asks for.
# The sanitizer and fuzzing builds turn QVN_HARDEN off (QVN_SANITIZE does by default): ASan replaces the libc calls that
# fortification would check, and reports what they would.
set(qvn_harden_default ON)
if(QVN_SANITIZE)
  set(qvn_harden_default OFF)
endif()
option(QVN_HARDEN "Build with the distribution's hardening flags" ${qvn_harden_default})
if(QVN_HARDEN)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security -Wdate-time)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
