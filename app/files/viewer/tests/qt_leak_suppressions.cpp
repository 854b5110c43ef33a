// LeakSanitizer's built-in suppressions for the test programs that draw Qt's widgets:
// - QPdfView's constructor grabs a kinetic-scrolling gesture whose recogniser Qt 6.4 never
//   frees, whatever is released;
// - Qt 6.4 keeps the fontconfig patterns it matched for a fallback font (an emoji in a label)
//   in a cache it never frees. fontconfig has no frame pointers, so the report's stack ends
//   inside the library and only its name can be matched; the program never calls fontconfig
//   itself.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:QScroller::grabGesture\n"
         "leak:libfontconfig.so\n";
}
