// Built into the program and the tests of the sanitizer build only
// (-DDORVA_SANITIZE=ON). Any report ends the process at once with SIGABRT:
// a dorva run by a test then never ends with the status the test expects,
// even when the test gives the child an environment of its own.
// ASAN_OPTIONS and UBSAN_OPTIONS in the environment still take precedence.
// The fault tests preload a library of their own ahead of the sanitizer's
// runtime, which the runtime accepts only when told to.
extern "C" const char* __asan_default_options() {
  return "halt_on_error=1:abort_on_error=1:detect_leaks=1:verify_asan_link_order=0";
}

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}
