# The WGSL shader catalogue, built into the library as text.
#
# Included from the top-level CMakeLists.txt, this file sets
# PALLOMIR_GENERATED_SOURCES to a C++ file in the build tree and adds the
# command that writes it. The command runs this same file in script mode
# (cmake -P), so the build needs nothing but CMake.
#
# Each module under src/gpu/wgsl/ is plain WGSL. A line of the form
#   //!include <file>       is replaced by that file's text;
#   //!include-body <file>  is replaced by that file's text after its first line
# (how so3 carries the fft kernels under its own workgroup-size line).
# Included files may include others, up to a small depth.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.22)
endif()

set(PALLOMIR_WGSL_MODULES fft prep sphere so3 detector mastersph pca nlpar)

function(pallomir_wgsl_expand dir file skip_first depth out_var)
  if(depth GREATER 4)
    message(FATAL_ERROR "wgsl: includes nested too deeply at ${file}")
  endif()
  if(NOT EXISTS "${dir}/${file}")
    message(FATAL_ERROR "wgsl: missing file ${dir}/${file}")
  endif()
  file(READ "${dir}/${file}" text)
  if(skip_first)
    string(FIND "${text}" "\n" eol)
    if(eol EQUAL -1)
      set(text "")
    else()
      math(EXPR start "${eol} + 1")
      string(SUBSTRING "${text}" ${start} -1 text)
    endif()
  endif()
  set(result "")
  while(TRUE)
    string(FIND "${text}" "//!include" at)
    if(at EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${text}" 0 ${at} before)
    string(SUBSTRING "${text}" ${at} -1 rest)
    string(FIND "${rest}" "\n" eol)
    if(eol EQUAL -1)
      set(line "${rest}")
      set(rest "")
    else()
      string(SUBSTRING "${rest}" 0 ${eol} line)
      math(EXPR start "${eol} + 1")
      string(SUBSTRING "${rest}" ${start} -1 rest)
    endif()
    if(line MATCHES "^//!include-body ([A-Za-z0-9_.]+)$")
      set(body TRUE)
    elseif(line MATCHES "^//!include ([A-Za-z0-9_.]+)$")
      set(body FALSE)
    else()
      message(FATAL_ERROR "wgsl: bad include line in ${file}: ${line}")
    endif()
    set(name "${CMAKE_MATCH_1}")
    math(EXPR next "${depth} + 1")
    pallomir_wgsl_expand("${dir}" "${name}" ${body} ${next} included)
    string(APPEND result "${before}${included}")
    set(text "${rest}")
  endwhile()
  string(APPEND result "${text}")
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# Writes text as a C++ array of bytes (no escaping questions, no NUL added).
function(pallomir_wgsl_bytes text scratch out_var)
  file(WRITE "${scratch}" "${text}")
  file(READ "${scratch}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: WGSL_DIR and OUTPUT are given with -D.
  set(scratch "${OUTPUT}.part")
  set(cpp "// Generated from src/gpu/wgsl by cmake/wgsl_embed.cmake; do not edit.\n")
  string(APPEND cpp "#include \"gpu/shader_catalogue_data.h\"\n\nnamespace pm::wgsl_data {\nnamespace {\n\n")
  set(table "")
  set(index 0)
  foreach(module IN LISTS PALLOMIR_WGSL_MODULES ITEMS prefix)
    pallomir_wgsl_expand("${WGSL_DIR}" "${module}.wgsl" FALSE 0 text)
    string(LENGTH "${text}" length)
    pallomir_wgsl_bytes("${text}" "${scratch}" bytes)
    string(APPEND cpp "// ${module}.wgsl, ${length} bytes\nconst char k_${module}[] = {\n    ${bytes}0};\n\n")
    if(NOT module STREQUAL "prefix")
      string(APPEND table "    {\"${module}\", {k_${module}, sizeof(k_${module}) - 1}},\n")
    endif()
  endforeach()
  file(REMOVE "${scratch}")
  string(APPEND cpp "}  // namespace\n\n")
  string(APPEND cpp "const ModuleText kModules[kModuleCount] = {\n${table}};\n\n")
  string(APPEND cpp "const std::string_view kPrefix{k_prefix, sizeof(k_prefix) - 1};\n\n")
  string(APPEND cpp "}  // namespace pm::wgsl_data\n")
  file(WRITE "${OUTPUT}" "${cpp}")
  return()
endif()

# Configure mode.
set(_wgsl_dir "${CMAKE_SOURCE_DIR}/src/gpu/wgsl")
set(_wgsl_out "${CMAKE_BINARY_DIR}/generated/shader_catalogue_data.cpp")
file(GLOB _wgsl_files CONFIGURE_DEPENDS "${_wgsl_dir}/*.wgsl")
add_custom_command(
  OUTPUT "${_wgsl_out}"
  COMMAND "${CMAKE_COMMAND}" "-DWGSL_DIR=${_wgsl_dir}" "-DOUTPUT=${_wgsl_out}" -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${_wgsl_files} "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding the WGSL shader catalogue"
  VERBATIM)
set(PALLOMIR_GENERATED_SOURCES "${_wgsl_out}")
