# Checks of the Windows build, run under wine.

# The DLL exports exactly the six calls and those of diagnostics and lifecycle.
find_program(STUNC_MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump)
add_test(NAME build.dll_exports
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_dll_exports.sh ${STUNC_MINGW_OBJDUMP}
                 $<TARGET_FILE:stunc_shared>)

# The example builds against the DLL and runs; without a server at hand it
# stops at its argument check.
add_executable(classify_windows ${CMAKE_SOURCE_DIR}/examples/classify.c)
target_link_libraries(classify_windows PRIVATE stunc_shared)
set_target_properties(classify_windows PROPERTIES LINKER_LANGUAGE CXX)
add_test(NAME build.example_runs COMMAND classify_windows x y)
set_tests_properties(build.example_runs PROPERTIES PASS_REGULAR_EXPRESSION "addresses must be IPv4")
set_tests_properties(build.dll_exports build.example_runs PROPERTIES LABELS build)

# A port the library needs, held by another process, fails the suite instead
# of leaving the cases that start the library to skip.
add_test(NAME windows.library_ports_free COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_ports_free.sh)
# ./run runs it before the cases, which may hold a port while they run.
set_tests_properties(windows.library_ports_free PROPERTIES LABELS build)

# Test cases that build but cannot run under wine, each with its reason.
# They show in ctest's summary as not run (disabled).
set(STUNC_NOT_UNDER_WINE
  # wine binds a UDP socket given an interface address to the wildcard
  # address, so datagrams leave from 127.0.0.1, not the test's 127.x.y.z
  Sending.HeaderLeavesInTheWireOrderInForce
  Sending.FromPortUsesTheEndpointOrASocketOfItsOwn
  Sending.TwoSendsInARowFromAnApplicationPortItHoldsWithReuse
  Resend.ChangedAddressTestIsBareRequestFromMainSocket
  Requests/Responder.AnswersSourceWith44BytesFromMainPort/BeforeTestOne
  Requests/Responder.AnswersSourceWith44BytesFromMainPort/OnLifetimePort
  Requests/Responder.AnswersSourceWith44BytesFromMainPort/LowByteFirst
  Ports/NewRequest.CarriesResponseAddressByPortAndKeepsSavedCopy/LifetimePortNeverAsks
  Ports/NewRequest.CarriesResponseAddressByPortAndKeepsSavedCopy/MainPortMappedKnown
  Ports/NewRequest.CarriesResponseAddressByPortAndKeepsSavedCopy/MainPortMappedUnknown
  Ports/NewRequest.CarriesResponseAddressByPortAndKeepsSavedCopy/AppPortIntegrity
  Ports/NewRequest.CarriesResponseAddressByPortAndKeepsSavedCopy/LifetimePortIntegrity
  # ... and the library's RESPONSE-ADDRESS check sees 127.0.0.1 as the sender,
  # not the test's sibling address
  ResponseAddress.HonouredOnlyForSendersOwnAddress
  # ... so the library's endpoints, bound without address reuse, hold port
  # 3479 on every address, and a peer on the sibling address cannot bind it
  Schedule.ChangedAddressKeepsTheDoublingSchedule
  RequestLimits.IntegrityWithoutUserNameParksUntilTheExchangeEnds
)
# The discovered test names exist only when ctest reads the directory, so
# the list is applied then, after the discovery files.
set(stunc_disable_file ${CMAKE_CURRENT_BINARY_DIR}/not_under_wine.cmake)
file(WRITE ${stunc_disable_file} "")
foreach(name ${STUNC_NOT_UNDER_WINE})
  file(APPEND ${stunc_disable_file} "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
endforeach()
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${stunc_disable_file})
