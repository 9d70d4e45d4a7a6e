# The fortify preset's CMAKE_PROJECT_INCLUDE: _FORTIFY_SOURCE on every file
# of the tree, tests and benchmarks too, whose checked results (write,
# ftruncate) then warn. Added to the tool's own flags, which stay.
add_compile_definitions(_FORTIFY_SOURCE=2)
