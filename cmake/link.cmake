# Link options for the sentrel executable alone. A supervisor sits idle beside
# its service for as long as that runs, so what it maps is paid for on every
# host that runs many of them:
# - it uses nothing of the C++ runtime: --as-needed drops libstdc++ from the
#   needed libraries, and should a runtime helper ever be used, only that
#   helper is linked in (-static-libstdc++, -static-libgcc), never the
#   shared libraries whole;
# - --gc-sections drops code nothing calls.
# The linker's default of separate segments for headers, code and read-only
# data stays: merging them would save two resident pages but leave the
# headers and every constant executable (cmake/hardening.cmake has the rest).
target_link_options(sentrel PRIVATE
  -static-libstdc++
  -static-libgcc
  -Wl,--as-needed
  -Wl,--gc-sections
  -Wl,-O1)
