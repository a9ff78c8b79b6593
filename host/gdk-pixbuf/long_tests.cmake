# SPDX-License-Identifier: MIT
# Read by ctest after the discovered tests: the longest start first, so that a run on few cores does not
# end waiting for them alone. A parameterised test's name carries its parameter after " # ".
foreach(kind Cat Depth24Raw Depth3)
  set_tests_properties("Cases/PixbufTruncation.AgreesWithToolOnEveryPrefix/${kind}  # GetParam() = ${kind}"
    PROPERTIES COST 1000)
endforeach()
