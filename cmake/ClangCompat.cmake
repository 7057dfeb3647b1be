# Clang before 17 reports concepts support that libstdc++'s <expected> takes as too old, although
# everything <expected> needs is there; raise the reported level so the header is usable.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
