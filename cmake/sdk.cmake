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

# sdk_codegen(<target> FAMILY <family> PROTOS <files relative to proto/>...
#             [REST <target>] [PYTHON <target>] [CODEC binary] [EMIT <what>]
#             [UNITY])
#   One call per family. Runs protoc over the schema files to a descriptor set,
#   then the project's generator over that set; one .gen.hpp / .gen.cpp pair
#   per schema file is added to <target> (the family's model library), with
#   <family>/index.gen.{hpp,cpp} listing every message and enum table of the
#   family. Generated code lives in build/gen/<family>*/ only. The family's
#   settings (namespace, key spelling, oneof position, JSON dialect, codec,
#   transport, root class) are its entry in codegen/family.py.
#   REST <target>: the REST layer (codegen/emit_rest.py: the operation table,
#   per-service clients, builders) into build/gen/<family>_rest/, added to
#   that target. PYTHON <target>: the Python classes and client methods
#   (emit_py.py, emit_py_client.py) into build/gen/<family>-py/, added to that
#   target. Either target may be declared later in the configure run.
#   CODEC binary: the family also has the binary codec (common/wire/), so its
#   messages may use every field type (else only the JSON engines' kinds).
#   Without CODEC the family's setting holds.
#   UNITY: the generated model and REST files are compiled a few per
#   translation unit (see _sdk_unity_groups below).
#   EMIT rest:<model family> (the older form): this call emits only the REST
#   layer over the model structs that <model family> generated, to <target>.
#   A well-known schema ("google/protobuf/struct.proto") in PROTOS is not
#   compiled on its own: the descriptor set brings it along with the schema
#   that imports it, and it is emitted like the others.
function(sdk_codegen target)
  cmake_parse_arguments(A "UNITY" "FAMILY;EMIT;CODEC;REST;PYTHON" "PROTOS" ${ARGN})
  # Read by _sdk_codegen_run (a function sees its caller's variables).
  set(_sdk_unity ${A_UNITY})
  if(A_EMIT MATCHES "^rest:(.+)$")
    # Older form: the REST layer alone, for the model family named after "rest:".
    _sdk_codegen_run(${CMAKE_MATCH_1} ${A_FAMILY} ${target} rest "${A_CODEC}" ${A_PROTOS})
    return()
  endif()
  _sdk_codegen_run(${A_FAMILY} ${A_FAMILY} ${target} model "${A_CODEC}" ${A_PROTOS})
  if(A_REST)
    _sdk_codegen_run(${A_FAMILY} ${A_FAMILY}_rest ${A_REST} rest "${A_CODEC}" ${A_PROTOS})
  endif()
  if(A_PYTHON)
    _sdk_codegen_run(${A_FAMILY} ${A_FAMILY}-py ${A_PYTHON} py "${A_CODEC}" ${A_PROTOS})
  endif()
endfunction()

# One layer of a family: protoc to build/gen/<folder>/<folder>.desc, then the
# generator; the outputs go to <target> (now, or at the end of the configure
# run when <target> is not declared yet).
function(_sdk_codegen_run family folder target layer codec)
  set(protos ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/gen/${folder})
  set(desc ${out}/${folder}.desc)
  set(proto_root ${PROJECT_SOURCE_DIR}/proto)
  set(abs_protos "")
  set(outputs "")
  foreach(p ${protos})
    if(NOT p MATCHES "^google/protobuf/")
      list(APPEND abs_protos ${proto_root}/${p})
    endif()
    if(NOT layer STREQUAL "py")
      string(REGEX REPLACE "\\.proto$" "" stem ${p})
      list(APPEND outputs ${out}/${stem}.gen.hpp ${out}/${stem}.gen.cpp)
    endif()
  endforeach()
  set(codec_arg "")
  if(codec)
    set(codec_arg --codec ${codec})
  endif()
  if(layer STREQUAL "model")
    list(APPEND outputs ${out}/index.gen.hpp ${out}/index.gen.cpp)
    set(gen_args --family ${family} --emit model ${codec_arg} --out ${out})
  elseif(layer STREQUAL "rest")
    list(APPEND outputs ${out}/index.gen.hpp ${out}/index.gen.cpp)
    set(gen_args --family ${folder} --emit rest:${family} ${codec_arg} --out ${out})
  else()
    list(APPEND outputs ${out}/classes.gen.cpp ${out}/client.gen.cpp)
    set(gen_args --family ${family} ${codec_arg} --out ${out}
                 --py-classes ${out}/classes.gen.cpp --py-client ${out}/client.gen.cpp)
  endif()
  file(GLOB codegen_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/codegen/*.py)
  file(GLOB_RECURSE option_protos CONFIGURE_DEPENDS ${proto_root}/sdk/*.proto)
  add_custom_command(
    OUTPUT ${desc}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/py
    COMMAND ${PROTOC_EXECUTABLE} --include_imports --include_source_info
            --descriptor_set_out=${desc} -I${proto_root} ${abs_protos}
    COMMAND ${PROTOC_EXECUTABLE} --python_out=${out}/py -I${proto_root} ${option_protos}
    DEPENDS ${abs_protos} ${option_protos}
    COMMENT "protoc: ${folder}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/codegen/generate.py
            ${gen_args} --descriptor ${desc} --options-py ${out}/py ${protos}
    DEPENDS ${desc} ${codegen_srcs}
    COMMENT "codegen: ${folder}"
    VERBATIM)
  set(gen_cpps ${outputs})
  list(FILTER gen_cpps INCLUDE REGEX "\\.cpp$")
  if(layer STREQUAL "py" OR NOT _sdk_unity)
    set(gen_cpps "")
  endif()
  if(TARGET ${target})
    target_sources(${target} PRIVATE ${outputs})
    _sdk_unity_groups(${target} ${folder} ${gen_cpps})
  else()
    # The layer's library is declared by a later directory: a target that
    # owns the commands here, and the sources added once every directory is read.
    add_custom_target(sdk_codegen_${folder} DEPENDS ${outputs})
    # (A deferred call reads its arguments when it runs: they are spelled out now.)
    string(REPLACE ";" " " sources "${outputs}")
    cmake_language(EVAL CODE "
      cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL target_sources ${target} PRIVATE ${sources})
      cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL add_dependencies ${target} sdk_codegen_${folder})")
    if(gen_cpps)
      string(REPLACE ";" " " gen_list "${gen_cpps}")
      cmake_language(EVAL CODE "
        cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL _sdk_unity_groups ${target} ${folder} ${gen_list})")
    endif()
  endif()
endfunction()

# The generated model and REST translation units of one layer are compiled a
# few at a time: one unity file per group of at most SDK_CODEGEN_UNITY_SIZE
# (each of them reads the same model and engine headers, which cost more than
# its own code). Round-robin over the sorted files spreads the big schema
# files over the groups. The target's hand-written files stay on their own.
# The catalog family (many schema files, JSON only) asks for it; the families
# with the binary codec keep one translation unit per schema file: merged,
# the probe family's packed encode ran about a fifth slower.
set(SDK_CODEGEN_UNITY_SIZE 6 CACHE STRING
    "Generated translation units per unity file (1: one file each)")
function(_sdk_unity_groups target folder)
  set(files ${ARGN})
  list(LENGTH files n)
  if(NOT SDK_CODEGEN_UNITY_SIZE GREATER 1 OR n LESS 2)
    return()
  endif()
  math(EXPR n_groups "(${n} + ${SDK_CODEGEN_UNITY_SIZE} - 1) / ${SDK_CODEGEN_UNITY_SIZE}")
  set(i 0)
  foreach(f ${files})
    math(EXPR g "${i} % ${n_groups}")
    set_source_files_properties(${f} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP ${folder}_${g})
    math(EXPR i "${i} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
