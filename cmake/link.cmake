# Link options for the sentrel executable alone. A supervisor sits idle beside
# its service for as long as that runs, so what it maps is paid for on every
# host that runs many of them:
# - it uses nothing of the C++ runtime: --as-needed drops libstdc++ from the
#   needed libraries, and should a runtime helper ever be used, only that
#   helper is linked in (-static-libstdc++, -static-libgcc), never the
#   shared libraries whole;
# - --gc-sections drops code nothing calls;
# - -z noseparate-code puts headers, code and read-only data in one
#   executable segment instead of four page-aligned ones, so the binary's
#   resident pages shrink from eleven to nine.
target_link_options(sentrel PRIVATE
  -static-libstdc++
  -static-libgcc
  -Wl,--as-needed
  -Wl,--gc-sections
  -Wl,-O1
  -Wl,-z,noseparate-code)
