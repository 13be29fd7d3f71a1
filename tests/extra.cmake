# Extra test targets: stand-in WebGPU libraries that fail device set-up at
# chosen steps, the C compile of the public header, and the export check.

set(PALLOMIR_STANDIN_DIR ${CMAKE_BINARY_DIR}/tests/standin)
foreach(variant missing_symbol no_instance no_adapter no_device works)
  set(t wgpu_standin_${variant})
  add_library(${t} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/standin/wgpu_standin.cpp)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(TOUPPER ${variant} upper)
  target_compile_definitions(${t} PRIVATE STANDIN_${upper})
  set_target_properties(${t} PROPERTIES OUTPUT_NAME wgpu_native
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${PALLOMIR_STANDIN_DIR}/${variant})
  foreach(prog test_api test_gpu test_engine)
    if(TARGET ${prog})
      add_dependencies(${prog} ${t})
    endif()
  endforeach()
endforeach()

# The public header compiled as strict C inside the api test program.
if(TARGET test_api)
  set(c_check ${CMAKE_CURRENT_SOURCE_DIR}/api/header_check.c)
  target_sources(test_api PRIVATE ${c_check})
  set_source_files_properties(${c_check} PROPERTIES COMPILE_OPTIONS "-std=c11;-Wall;-Wextra;-Wpedantic;-Werror")
endif()

# libpallomir.so exports exactly the pm_* functions the public header declares.
add_test(NAME api.exports
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:pallomir> -DHEADER=${CMAKE_SOURCE_DIR}/include/pallomir.h
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
set_tests_properties(api.exports PROPERTIES LABELS api)

# The API tests run the example host.
if(TARGET quickstart AND TARGET test_api)
  add_dependencies(test_api quickstart)
endif()

# A clone without ../shared/testdata: in every test program with a test that
# reads the sample folder, the sample tests skip with the helper's message and
# nothing fails; the program must also run to its end, as a crash would leave
# no closing PASSED line. A program reads the sample folder when a source of
# its folder includes the sample helper, directly or through a test header
# that does (found when the build is configured).
set(sample_includes "support/sample_files.h")
file(GLOB_RECURSE test_headers RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
set(grown TRUE)
while(grown)
  set(grown FALSE)
  foreach(header ${test_headers})
    if(header IN_LIST sample_includes)
      continue()
    endif()
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${header} text)
    foreach(inc ${sample_includes})
      string(FIND "${text}" "#include \"${inc}\"" at)
      if(NOT at EQUAL -1)
        list(APPEND sample_includes ${header})
        set(grown TRUE)
        break()
      endif()
    endforeach()
  endforeach()
endwhile()

file(GLOB test_folders LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
foreach(folder ${test_folders})
  string(REPLACE "/" "_" name "${folder}")
  if(NOT TARGET test_${name})
    continue()
  endif()
  file(GLOB folder_sources ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  set(reads_samples FALSE)
  foreach(source ${folder_sources})
    file(READ ${source} text)
    foreach(inc ${sample_includes})
      string(FIND "${text}" "#include \"${inc}\"" at)
      if(NOT at EQUAL -1)
        set(reads_samples TRUE)
        break()
      endif()
    endforeach()
    if(reads_samples)
      break()
    endif()
  endforeach()
  if(reads_samples)
    add_test(NAME samples.absent.${folder} COMMAND test_${name})
    set_tests_properties(samples.absent.${folder} PROPERTIES LABELS ${folder}
      ENVIRONMENT "PALLOMIR_SAMPLES=${CMAKE_BINARY_DIR}/no-sample-files-here"
      PASS_REGULAR_EXPRESSION "sample files not found at [^\n]*no-sample-files-here: they live in ../shared/testdata beside the project.*\\[  PASSED  \\]"
      FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
  endif()
endforeach()
