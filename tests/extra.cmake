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

# A clone without ../shared/testdata: the sample tests skip and nothing fails.
if(TARGET test_io)
  add_test(NAME samples.absent COMMAND test_io)
  set_tests_properties(samples.absent PROPERTIES LABELS io
    ENVIRONMENT "PALLOMIR_SAMPLES=${CMAKE_BINARY_DIR}/no-sample-files-here"
    PASS_REGULAR_EXPRESSION "sample files not found at .*no-sample-files-here: they live in ../shared/testdata beside the project"
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
endif()
