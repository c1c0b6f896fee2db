# The usual hardening for the code of the sentrel executable: a supervisor
# often runs as root for as long as its service does.
# - a position-independent executable, so address randomisation moves the
#   code and data of the binary too;
# - full RELRO (-z relro -z now): every symbol is bound at start-up and the
#   relocated data is then made read-only;
# - a stack protector on every function with a local array or a local whose
#   address is taken;
# - _FORTIFY_SOURCE=2 in the optimised build types (its size checks need the
#   optimiser), not in Debug, where the C library would only warn.
# A packager's own flags (dpkg-buildflags and the like) are kept: where they
# already choose a stack protector or a fortify level, that choice stands.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

check_pie_supported(OUTPUT_VARIABLE sentrel_pie_output LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(WARNING "the linker cannot make a position-independent executable: ${sentrel_pie_output}")
endif()
set_target_properties(sentrel PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The core is a static library whose code goes only into executables: code
# for a PIE, not the costlier code for a shared library the property gives.
target_compile_options(sentrel_core PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
target_link_options(sentrel PRIVATE -Wl,-z,relro -Wl,-z,now)

# What tests/hardening_test.cpp may expect of the binary built here.
set(SENTREL_EXPECT_STACK_PROTECTOR 1)
set(SENTREL_EXPECT_FORTIFY 0)

if(CMAKE_CXX_FLAGS MATCHES "-fno-stack-protector")
  set(SENTREL_EXPECT_STACK_PROTECTOR 0)
elseif(NOT CMAKE_CXX_FLAGS MATCHES "-fstack-protector")
  check_cxx_compiler_flag(-fstack-protector-strong SENTREL_HAVE_STACK_PROTECTOR_STRONG)
  if(SENTREL_HAVE_STACK_PROTECTOR_STRONG)
    target_compile_options(sentrel_core PRIVATE -fstack-protector-strong)
    target_compile_options(sentrel PRIVATE -fstack-protector-strong)
  else()
    set(SENTREL_EXPECT_STACK_PROTECTOR 0)
  endif()
endif()

# Not under the sanitizers: there the checked variants of the memory and
# string functions would take calls away from the sanitizer's own checks.
if(NOT SENTREL_SANITIZE AND NOT SENTREL_FUZZ)
  # Defined already by the flags given or by the compiler itself (some
  # distributions' compilers do so whenever they optimise): leave it as it is.
  set(CMAKE_REQUIRED_FLAGS -O2)
  check_cxx_source_compiles("
#ifdef _FORTIFY_SOURCE
#error fortify level chosen already
#endif
int main() { return 0; }" SENTREL_FORTIFY_UNSET)
  unset(CMAKE_REQUIRED_FLAGS)
  if(SENTREL_FORTIFY_UNSET)
    set(sentrel_fortify $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    target_compile_definitions(sentrel_core PRIVATE ${sentrel_fortify})
    target_compile_definitions(sentrel PRIVATE ${sentrel_fortify})
    set(SENTREL_EXPECT_FORTIFY $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  endif()
endif()
