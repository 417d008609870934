// SQLite keeps its text, file names included, in UTF-8; the library's narrow texts are in
// the system's ANSI code page. On POSIX that code page is UTF-8 and nothing is converted.
// This is the one place where the provider's Windows build differs.
#pragma once

#include <string>
#include <string_view>

namespace ztd::ado {

// Narrow text as the engine takes it: the text itself on POSIX, a UTF-8 copy on Windows.
class EngineText {
public:
    explicit EngineText(const std::string& narrow);
    EngineText(const EngineText&) = delete;
    EngineText& operator=(const EngineText&) = delete;

    const std::string& utf8() const { return utf8_; }
    // True when utf8() is the narrow text itself, which then outlives this object.
    bool IsNarrowText() const { return &utf8_ == &narrow_; }

private:
    const std::string& narrow_;
#if defined(_WIN32)
    const std::string converted_;
#endif
    const std::string& utf8_;
};

// The engine's UTF-8 text as narrow text, into `narrow`, whose buffer is reused; what the
// code page lacks becomes '?', as the system's own conversion does.
void AssignNarrow(std::string& narrow, std::string_view utf8);

// The engine's UTF-8 text as narrow text without a copy where none is needed: `utf8` itself
// on POSIX, a conversion into `scratch` (whose buffer is reused) on Windows.
std::string_view NarrowView(std::string& scratch, std::string_view utf8);

}  // namespace ztd::ado
