// LeakSanitizer's built-in suppressions for the viewer's test programs: QPdfView's constructor
// grabs a kinetic-scrolling gesture whose recogniser Qt 6.4 never frees, whatever is released.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:QScroller::grabGesture\n"; }
