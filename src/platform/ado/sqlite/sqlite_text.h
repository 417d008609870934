// SQLite keeps its text, file names included, in UTF-8; the library's narrow texts are in
// the system's ANSI code page. On POSIX that code page is UTF-8 and nothing is converted.
#pragma once

#include <string>
#include <string_view>

namespace ztd::ado {

#if defined(_WIN32)
// Narrow (ANSI code page) text as UTF-8, for the engine.
std::string EngineTextFromNarrow(std::string_view narrow);
// The engine's UTF-8 text in the ANSI code page; what the code page lacks becomes '?', as the
// system's own conversion does.
std::string NarrowFromEngineText(std::string_view utf8);
#endif

}  // namespace ztd::ado
