# Helpers shared by the per-directory CMakeLists.
#
# sdk_library(<name> [PYTHON] [EXCLUDE <regex>] [DEPS <targets>...])
#   A static library `sdk_<name>` made of every .cpp under the calling
#   directory (recursively; new files are picked up at the next build).
#   Headers are included as "<dir>/<file>.hpp" relative to src/.
#   PYTHON: the library uses the CPython C API.
function(sdk_library name)
  cmake_parse_arguments(A "PYTHON" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(sdk_${name} STATIC ${srcs})
  target_include_directories(sdk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(sdk_${name} PUBLIC ${A_DEPS})
  if(A_PYTHON)
    target_link_libraries(sdk_${name} PUBLIC Python::Module)
  endif()
endfunction()

# sdk_codegen(<target> FAMILY <family> PROTOS <files relative to proto/>...)
#   Runs protoc over the schema files to a descriptor set, then the project's
#   generator over that set; one .gen.hpp / .gen.cpp pair per schema file is
#   added to <target>, with <family>/index.gen.{hpp,cpp} listing every message
#   and enum table of the family. Generated code lives in build/gen/<family>/ only.
#   EMIT rest:<model family>: emits the REST layer (codegen/emit_rest.py) over
#   the model structs that <model family> generated, instead of the structs.
#   CODEC binary: the family also has the binary codec (common/wire/), so its
#   messages may use every field type (else only the JSON engines' kinds).
#   A well-known schema ("google/protobuf/struct.proto") in PROTOS is not
#   compiled on its own: the descriptor set brings it along with the schema
#   that imports it, and it is emitted like the others.
function(sdk_codegen target)
  cmake_parse_arguments(A "" "FAMILY;EMIT;CODEC" "PROTOS" ${ARGN})
  if(NOT A_EMIT)
    set(A_EMIT model)
  endif()
  if(NOT A_CODEC)
    set(A_CODEC json)
  endif()
  set(out ${CMAKE_BINARY_DIR}/gen/${A_FAMILY})
  set(desc ${out}/${A_FAMILY}.desc)
  set(proto_root ${PROJECT_SOURCE_DIR}/proto)
  set(abs_protos "")
  set(outputs ${out}/index.gen.hpp ${out}/index.gen.cpp)
  foreach(p ${A_PROTOS})
    if(NOT p MATCHES "^google/protobuf/")
      list(APPEND abs_protos ${proto_root}/${p})
    endif()
    string(REGEX REPLACE "\\.proto$" "" stem ${p})
    list(APPEND outputs ${out}/${stem}.gen.hpp ${out}/${stem}.gen.cpp)
  endforeach()
  file(GLOB codegen_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/codegen/*.py ${PROJECT_SOURCE_DIR}/codegen/templates/*)
  file(GLOB_RECURSE option_protos CONFIGURE_DEPENDS ${proto_root}/sdk/*.proto)
  add_custom_command(
    OUTPUT ${desc}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/py
    COMMAND ${PROTOC_EXECUTABLE} --include_imports --include_source_info
            --descriptor_set_out=${desc} -I${proto_root} ${abs_protos}
    COMMAND ${PROTOC_EXECUTABLE} --python_out=${out}/py -I${proto_root} ${option_protos}
    DEPENDS ${abs_protos} ${option_protos}
    COMMENT "protoc: ${A_FAMILY}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/codegen/generate.py
            --family ${A_FAMILY} --emit ${A_EMIT} --codec ${A_CODEC} --descriptor ${desc} --options-py ${out}/py
            --out ${out} ${A_PROTOS}
    DEPENDS ${desc} ${codegen_srcs}
    COMMENT "codegen: ${A_FAMILY}"
    VERBATIM)
  target_sources(${target} PRIVATE ${outputs})
endfunction()
