# Code size of the sentrel executable. Each supervisor keeps every page of
# the code resident however little of it runs after start-up (the kernel
# maps the pages around any one touched), and most of the code runs once
# per start or never in a supervisor's life: it is optimised for size. The
# relay's per-byte loops keep the build type's level, since size would cost
# the relay its speed there. A packager's flags that choose a level of
# their own are left as they are.
set(sentrel_relay_loop_sources
  src/supervise/relay.cpp
  src/supervise/destination.cpp
  src/supervise/marks.cpp
  src/supervise/timestamp.cpp
)
if(NOT CMAKE_CXX_FLAGS MATCHES "(^| )-O")
  set(sentrel_size_optimised $<CONFIG:Release,RelWithDebInfo>)
  target_compile_options(sentrel_core PRIVATE $<${sentrel_size_optimised}:-Os>)
  target_compile_options(sentrel PRIVATE $<${sentrel_size_optimised}:-Os>)
  set_source_files_properties(${sentrel_relay_loop_sources} TARGET_DIRECTORY sentrel_core PROPERTIES
    COMPILE_OPTIONS "$<$<CONFIG:Release>:-O3>;$<$<CONFIG:RelWithDebInfo>:-O2>")
endif()
