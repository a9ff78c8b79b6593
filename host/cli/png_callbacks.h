// libpng's error and warning callbacks, shared by the PNG readers and writers of the tool.
#ifndef ILBM_CLI_PNG_CALLBACKS_H
#define ILBM_CLI_PNG_CALLBACKS_H

#include <png.h>

#include <cstdio>

namespace cli {

// An error keeps libpng's text in the state's `message` (a char array) and jumps back to the caller's
// setjmp; the state is the error pointer given to libpng.
template <class State> [[noreturn]] void pngKeepError(png_structp png, png_const_charp message) {
    auto *state = static_cast<State *>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message ? message : "unknown error");
    png_longjmp(png, 1);
}

// Warnings are dropped.
inline void pngDropWarning(png_structp, png_const_charp) {}

} // namespace cli

#endif
