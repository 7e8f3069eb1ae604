# Hardening: the sanitizer build's adjustments and the fault-injection tests.

# In the sanitizer build (the asan preset) the two programs that fault on
# purpose (fault_probe and the fault-hook copy of defmill) are built without
# UndefinedBehaviorSanitizer, which would report the division by zero and the
# null store before the frame's own handler sees the fault.  They keep
# AddressSanitizer, and the runtime they link keeps both.  The test
# programs know of the build through SANITIZED_BUILD (tests/CMakeLists.txt).
if(SANITIZED_BUILD)
  target_compile_options(fault_probe PRIVATE -fno-sanitize=undefined)
  target_compile_options(defmill_fault_hook PRIVATE -fno-sanitize=undefined)
endif()
