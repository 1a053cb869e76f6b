# The path policy (src/alphaplan/path_policy.json) is compiled into the update engine as
# bytes. Included from the top-level CMakeLists.txt it adds a generated source to
# alphaplan; run as a script (cmake -DINPUT=... -DOUTPUT=... -P paths.cmake) it writes
# that source.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ ${INPUT} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  file(WRITE ${OUTPUT}.new
    "// Generated from path_policy.json by cmake/paths.cmake; do not edit.\n"
    "#include \"alphaplan/paths.h\"\n\n"
    "namespace alpha::alphaplan::detail {\n\n"
    "extern const unsigned char kPathPolicyBytes[] = {\n    ${bytes}\n};\n"
    "extern const std::size_t kPathPolicySize = ${size};\n\n"
    "}  // namespace alpha::alphaplan::detail\n")
  file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUTPUT}.new)
  return()
endif()

set(ALPHA_PATH_POLICY_JSON ${CMAKE_SOURCE_DIR}/src/alphaplan/path_policy.json)
set(ALPHA_PATH_POLICY_SOURCE ${CMAKE_BINARY_DIR}/generated/path_policy_data.cpp)
add_custom_command(
  OUTPUT ${ALPHA_PATH_POLICY_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${ALPHA_PATH_POLICY_JSON} -DOUTPUT=${ALPHA_PATH_POLICY_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/cmake/paths.cmake
  DEPENDS ${ALPHA_PATH_POLICY_JSON} ${CMAKE_SOURCE_DIR}/cmake/paths.cmake
  COMMENT "Embedding the path policy"
  VERBATIM)
target_sources(alphaplan PRIVATE ${ALPHA_PATH_POLICY_SOURCE})
