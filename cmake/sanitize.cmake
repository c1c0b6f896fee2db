# Build variants that instrument every target: the sanitizer build the CI
# runs the whole suite under, and the coverage-guided fuzzing build.
option(SENTREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(SENTREL_FUZZ "Build the fuzz targets as libFuzzer binaries (needs clang)" OFF)

if(SENTREL_SANITIZE)
  set(sentrel_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${sentrel_sanitize_flags})
  add_link_options(${sentrel_sanitize_flags})
  # The instrumentation makes GCC's flow analysis see uninitialised reads in
  # library templates (std::function inside <regex>) that are not there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(SENTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SENTREL_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Everything gets coverage instrumentation; only the fuzz binaries link the
  # fuzzer's own main (fuzz/CMakeLists.txt).
  set(sentrel_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${sentrel_fuzz_flags})
  add_link_options(-fsanitize=address,undefined)
endif()
