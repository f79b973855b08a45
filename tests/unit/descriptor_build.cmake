# Compiles descriptor_build.cpp once per case (syntax only): case 0, the complete declaration,
# must build; cases 1 to 4, each without a part of the descriptor, must not.
#   cmake -DCXX=compiler -DSOURCE=descriptor_build.cpp -DINCLUDE=station-dir -DSHARED=common-dir
#         -P descriptor_build.cmake
foreach(case RANGE 0 4)
    execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only -I${INCLUDE} -I${SHARED} -DQV_CASE=${case}
                            ${SOURCE}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(case EQUAL 0 AND NOT status EQUAL 0)
        message(FATAL_ERROR "the complete descriptor does not build:\n${out}")
    elseif(case GREATER 0 AND status EQUAL 0)
        message(FATAL_ERROR "case ${case}: a descriptor without a part builds")
    endif()
endforeach()
