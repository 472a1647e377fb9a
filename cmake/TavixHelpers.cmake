# tavix_add_library(<name> [SOURCES <files...>] [DEPS <targets...>])
# One static library per folder: its sources and the libraries it may use. An include
# of a folder that is not among its (transitive) DEPS fails to link.
function(tavix_add_library name)
    cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

# tavix_add_gtest(<name> PREFIX <folder.path> SOURCES <files...> LIBS <targets...>
#                 [TIMEOUT <seconds>] [NEEDS_NODE <gtest filter>])
# One GoogleTest binary, registered with CTest test by test under "<prefix>.", so that
# `ctest -R transport.yamux` runs exactly that folder's tests. Tests against peers of
# other libp2p stacks take a prefix under "interop." that names no folder, so that a
# folder's name never selects them. The tests NEEDS_NODE matches ("*": all of them)
# start Node.js peers and carry the label needs_node (`ctest -LE needs_node` skips them).
function(tavix_add_gtest name)
    if(NOT TAVIX_BUILD_TESTS OR TAVIX_FUZZ)
        return()
    endif()
    cmake_parse_arguments(T "" "PREFIX;TIMEOUT;NEEDS_NODE" "SOURCES;LIBS" ${ARGN})
    if(NOT T_PREFIX)
        message(FATAL_ERROR "tavix_add_gtest(${name}): PREFIX is required")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    if(NOT T_NEEDS_NODE)
        gtest_discover_tests(${name} TEST_PREFIX "${T_PREFIX}." DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT ${T_TIMEOUT})
        return()
    endif()
    gtest_discover_tests(${name} TEST_PREFIX "${T_PREFIX}." DISCOVERY_TIMEOUT 60
        TEST_FILTER "${T_NEEDS_NODE}" TEST_LIST ${name}_node_tests
        PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS needs_node)
    if(NOT T_NEEDS_NODE STREQUAL "*")
        gtest_discover_tests(${name} TEST_PREFIX "${T_PREFIX}." DISCOVERY_TIMEOUT 60
            TEST_FILTER "-${T_NEEDS_NODE}" TEST_LIST ${name}_other_tests
            PROPERTIES TIMEOUT ${T_TIMEOUT})
    endif()
endfunction()

# tavix_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target; only built when TAVIX_FUZZ is on (clang).
function(tavix_add_fuzzer name)
    if(NOT TAVIX_FUZZ)
        return()
    endif()
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # Debian's clang-16 libFuzzer runtime is built against libstdc++; with libc++ as the
    # standard library its references stay unresolved unless libstdc++ is linked as
    # well (by file name: clang rewrites a plain -lstdc++ to the chosen library).
    target_link_libraries(${name} PRIVATE ${F_LIBS} -l:libstdc++.so.6)
endfunction()
