// Built into the sanitizer tree's programs that load the desktop libraries. Their allocation
// stacks are unwound in full: GLib, GTK, Pango, fontconfig and WebKitGTK from Debian keep no
// frame pointers, so the fast unwinder stops at their first frame, before the library functions
// that tests/lsan.supp names (and before the frames of ours that a report must show).
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0:malloc_context_size=100";
}
#endif
